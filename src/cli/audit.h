// The `audit` command: input expansion, then the audit of one trace end to
// end (read, hash, parse, minimum-steps gate, weights, history, analysis,
// anomalies, ingest quality, manifest, signature, output, save, threshold
// gate), or the batch audit when the inputs name more or fewer than one file.
//
// Exit codes: 0 when the audit ran (a low score without --threshold
// included), 1 only for a failed --threshold gate, and 2 (an error value) for
// bad input and any other failure, a save failure after the report was
// printed included. Before a gate failure is returned every store connection
// thread is stopped, so the process may end at once.
// Thread-safety: runs on the command's thread; blocks on the store.
#pragma once

#include <string>

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"

namespace kf::cli {

// The whole `audit` command as the dispatcher runs it: refuses a threshold
// that is not finite and a price that is not finite or is negative
// (check_audit_options), expands `command.files` with collect_trace_files
// and runs run_audit on exactly one file, else run_batch_audit.
CommandOutcome run_audit_command(const CliCommand::Audit& command, Console& console);

// The audit of the one trace file `path` with the options of `command`, as
// run_audit_command checked them (its `files` are not read). Returns exit code 1 for a failed gate.
CommandOutcome run_audit(const std::string& path, const CliCommand::Audit& command,
                         Console& console);

}  // namespace kf::cli
