// The batch (fleet) audit: every collected trace file is audited on its own,
// hermetically (no store, bag-of-words similarity, no manifest, no
// signature), and one fleet report is printed. A file that cannot be read,
// does not parse or is too short is recorded as skipped and never stops the
// batch. Only the small rows are kept; each trace and report is released as
// soon as its row is taken.
// Thread-safety: runs on the command's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.h"
#include "cli/dispatcher.h"
#include "core/json/json_value.h"
#include "ingest/trace_format.h"

namespace kf::cli {

struct BatchAuditArgs {
  std::vector<std::string> files;  // as collect_trace_files produced them
  bool json = false;               // --format json
  std::optional<double> threshold;
  TraceFormat trace_format = TraceFormat::Auto;
  double cost_per_million = 3.0;
  std::optional<std::string> weights;  // --weights
  std::uint64_t min_steps = 5;
};

// The JSON record of a trace skipped for having fewer steps than
// `min_steps`: its path, the steps found and the floor.
JsonValue below_min_steps_object(const std::string& path, std::uint64_t steps,
                                 std::uint64_t min_steps);

// The notice of a single trace skipped for having fewer steps than
// `min_steps`: "Notice: Trace '{id}' has {n} steps (minimum {m} required).",
// the id's control characters escaped. Callers add what the user can do.
std::string below_min_steps_notice(std::string_view trace_id, std::uint64_t steps,
                                   std::uint64_t min_steps);

// Runs the batch and prints the fleet report on standard output (skip lines
// and the gate failure on standard error). Fails before any trace is read
// when the weights file is refused, with "no analysable traces in batch ({}
// skipped)" when no file could be analysed, or with an analysis error.
// Returns exit code 1 when a threshold was given and the mean TAS is below it.
CommandOutcome run_batch_audit(const BatchAuditArgs& args, Console& console);

}  // namespace kf::cli
