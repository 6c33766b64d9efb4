// The command dispatcher: parses the command line and runs exactly the one
// command it names. It prints nothing of its own and adds no context to the
// errors of a command.
// Thread-safety: runs on the main thread, one command per process.
#pragma once

#include <span>
#include <string>

#include "cli/command_outcome.h"
#include "cli/console.h"

namespace kf::cli {

// Parses `args` (the arguments after the program name) and runs the command.
// Help, version and usage errors are printed on `console` and come back as
// the exit code to end with.
CommandOutcome run_cli(std::span<const std::string> args, Console& console);

}  // namespace kf::cli
