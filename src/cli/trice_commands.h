// The context-policy commands. `optimize` on its context-policy road reads a
// trace, builds its context policy under the budget ratio and prints it as
// Markdown or JSON, and with a policy file also writes the policy JSON
// there; `replay` checks a stored policy against a recorded trace and prints
// the replay gates. The other road of `optimize` (the system-prompt
// optimiser) runs when neither --trace nor --out is given.
// Thread-safety: run on the command's thread; print on its console.
#pragma once

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"

namespace kf::cli {

// Whether `command` takes the context-policy road: --trace or --out given.
bool takes_trice_road(const CliCommand::Optimize& command);

// The context-policy road of optimize. Fails, before reading anything, with
// "optimize needs --trace <TRACE> (or legacy positional TRACE)" without any
// trace path and with "--budget-ratio must be between 0.05 and 1.0" for a
// ratio outside [0.05, 1.0] or not a number; then with "Cannot read trace:
// {path}" or "Failed to parse trace: {path}" over the cause. The policy file
// (--out, else --output) that cannot be written fails with "Cannot write
// {path}" after the policy is printed. The policy's figures never change the
// exit code.
CommandOutcome run_optimize_trice(const CliCommand::Optimize& command, Console& console);

// replay. Fails with "Cannot read trace: {path}", "Failed to parse trace:
// {path}", "Cannot read policy: {path}" or "Failed to parse policy JSON:
// {path}" over the cause, printing nothing; otherwise prints the report and
// succeeds whatever the gates say.
CommandOutcome run_replay(const CliCommand::Replay& command, Console& console);

}  // namespace kf::cli
