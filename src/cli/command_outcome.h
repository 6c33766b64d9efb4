// What a finished command asks of the process, the one return type of every
// command the dispatcher runs.
// Thread-safety: a plain value.
#pragma once

#include <optional>
#include <utility>

#include "platform/error.h"

namespace kf::cli {

// A normal end (none, exit code 0), or an end at once with the given code (a
// failed gate, the code of the agent dispatcher, an answer of the parser); or
// an error, which the process entry prints as "Error: ..." and ends with
// code 2.
using CommandOutcome = Result<std::optional<int>>;

// A normal end when the command's work succeeded, else its error.
inline CommandOutcome done_or_error(Status st) {
  if (!st) return fail(std::move(st.error()));
  return std::nullopt;
}

}  // namespace kf::cli
