// The command dispatcher: parses the command line and runs exactly the one
// command it names. It prints nothing of its own and adds no context to the
// errors of a command.
// Thread-safety: runs on the main thread, one command per process.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "cli/console.h"
#include "platform/error.h"

namespace kf::cli {

// What a finished command asks of the process: a normal end (none, exit
// code 0), or an end at once with the given code (a failed gate, the code of
// the agent dispatcher, an answer of the parser); or an error, which the
// process entry prints as "Error: ..." and ends with code 2.
using CommandOutcome = Result<std::optional<int>>;

// Parses `args` (the arguments after the program name) and runs the command.
// Help, version and usage errors are printed on `console` and come back as
// the exit code to end with.
CommandOutcome run_cli(std::span<const std::string> args, Console& console);

}  // namespace kf::cli
