// The list command: the traces that earlier audits saved in the command
// store, one row each with id, agent, framework, step count and the TAS and
// grade of the stored report, optionally narrowed to agents whose name
// contains a text. It only reads the store, in the store's row order.
// Thread-safety: runs on the command's thread; blocks on the store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"
#include "core/json/json_value.h"
#include "store/trace_summary.h"

namespace kf::cli {

// The fixed-width table: a header, a rule of 90 "-" and one line per row
// (id, agent, framework and steps padded to 36, 22, 10 and 8 characters,
// never cut; then "{tas:.1} ({grade})", "?" for a missing grade, or "N/A").
// Every line ends with a line feed. For at least one row.
std::string render_list_table(const std::vector<TraceSummary>& rows);

// Opens the command store (printing its fallback warning), lists its rows and
// prints them as the table, the two "No traces stored" lines, or JSON. Fails
// only with the store's read error (or when not even a store in memory
// opens).
CommandOutcome run_list(const CliCommand::List& command, Console& console);

}  // namespace kf::cli
