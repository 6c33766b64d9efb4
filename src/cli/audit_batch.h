// The batch (fleet) audit: every collected trace file is audited on its own,
// hermetically (no store, bag-of-words similarity, no manifest, no
// signature), and one fleet report is printed. A file that cannot be read,
// does not parse or is too short is recorded as skipped and never stops the
// batch. Only the small rows are kept; each trace and report is released as
// soon as its row is taken. The files are audited side by side, one per
// processor the process may use, while the file bytes in audit at once stay
// within a share of the memory; every line and the report come out in input
// order, exactly as if the files were audited one after another.
// Thread-safety: called on the command's thread, which alone prints; the
// audits run on worker threads it starts and joins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"
#include "core/json/json_value.h"

namespace kf::cli {

// The JSON record of a trace skipped for having fewer steps than
// `min_steps`: its path, the steps found and the floor.
JsonValue below_min_steps_object(const std::string& path, std::uint64_t steps,
                                 std::uint64_t min_steps);

// The notice of a single trace skipped for having fewer steps than
// `min_steps`: "Notice: Trace '{id}' has {n} steps (minimum {m} required).",
// the id's control characters escaped. Callers add what the user can do.
std::string below_min_steps_notice(std::string_view trace_id, std::uint64_t steps,
                                   std::uint64_t min_steps);

// Runs the batch over `files` (as collect_trace_files produced them) with the
// options of `command`, as run_audit_command checked them (its `files` are
// not read), and prints the fleet report on standard output (skip lines and
// the gate failure on standard error). Fails before any trace is read when
// the weights file is refused, with "no analysable traces in batch ({}
// skipped)" when no file could be analysed, or with an analysis error.
// Returns exit code 1 when a threshold was given and the mean TAS is below it.
CommandOutcome run_batch_audit(const std::vector<std::string>& files,
                               const CliCommand::Audit& command, Console& console);

}  // namespace kf::cli
