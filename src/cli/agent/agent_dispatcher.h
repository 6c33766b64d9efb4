// The `agent` command group: routes each subcommand to its work and turns
// the outcome into the process exit code, owns the output rule of the
// reporting subcommands (print_command_output), and the host-facing contract
// of `agent hook`: every failure is one warning line on standard error, the
// host still gets its reply, and the exit code is 0.
// Thread-safety: one subcommand per process, on the main thread.
#pragma once

#include <string_view>

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf::cli {

// Runs one `agent` subcommand: done, an exit code to end with at once (the
// child's of `agent run`), or an error (exit code 2).
CommandOutcome run_agent_subcommand(const AgentCommand& command, Console& console);

// Prints one command result on standard output: the value as pretty JSON
// (json) or the text (text), followed by a line feed.
Status print_command_output(TextJson format, const JsonValue& value, std::string_view text,
                            Console& console);

}  // namespace kf::cli
