// The whole command tree of the `kestrelfin` executable as constant tables:
// every subcommand with its arguments, defaults, value names and help texts.
// Thread-safety: immutable constants.
#pragma once

#include <string_view>

#include "cli/arg_spec.h"
#include "core/version.h"

namespace kf::cli {

inline constexpr std::string_view kProgramName = "kestrelfin";

// The top-level command `kestrelfin` and everything below it.
const CommandSpec& cli_definition();

}  // namespace kf::cli
