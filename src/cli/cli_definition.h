// The whole command tree of the `kestrelfin` executable as constant tables:
// every subcommand with its arguments, defaults, value names and help texts.
// Thread-safety: immutable constants.
#pragma once

#include <string_view>

#include "cli/arg_spec.h"

namespace kf::cli {

inline constexpr std::string_view kProgramName = "kestrelfin";
inline constexpr std::string_view kVersion = "1.1.0";

// The top-level command `kestrelfin` and everything below it.
const CommandSpec& cli_definition();

}  // namespace kf::cli
