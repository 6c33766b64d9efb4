// The `claude` command group: install, uninstall and convert return their
// errors to the process entry (exit code 2); the two hooks never fail their
// host: an error becomes one warning line on standard error and the exit
// code stays 0.
// Thread-safety: one command per process, on the main thread.
#pragma once

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"

namespace kf::cli {

// Runs one `claude` subcommand.
CommandOutcome run_claude_command(const ClaudeCommand& command, Console& console);

}  // namespace kf::cli
