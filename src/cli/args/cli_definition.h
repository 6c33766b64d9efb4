// The KestrelFin command table: the whole command tree of the `kestrelfin`
// executable, every subcommand with its help texts and every argument
// declared once, bound to its field of the command records (cli_command.h).
// The parser's constant tables, the help and the records' defaults and
// filling are built from these declarations by the generic machinery of
// arg_record.h.
// Thread-safety: immutable constants and pure functions.
#pragma once

#include <expected>
#include <string_view>

#include "cli/args/arg_parser.h"
#include "cli/args/arg_spec.h"
#include "cli/args/cli_command.h"
#include "core/version.h"

namespace kf::cli {

inline constexpr std::string_view kProgramName = "kestrelfin";

// The top-level command `kestrelfin` and everything below it.
const CommandSpec& cli_definition();

// The record of the command line that `matches`, the parser's answer for
// cli_definition(), holds (read_command in arg_record.h).
std::expected<CliCommand, UsageError> read_cli_command(ArgMatches& matches);

}  // namespace kf::cli
