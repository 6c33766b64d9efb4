// The simulate command: what the TAS, step and token counts and the main
// metrics of one trace would be with some steps removed and some pairs of
// steps merged. The trace file and the store are never touched.
// Thread-safety: runs on the command's thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"
#include "core/analysis/simulation.h"

namespace kf::cli {

// The ids taken two at a time, in order, as (first, second) pairs; a last id
// without a partner is dropped.
std::vector<std::pair<std::uint32_t, std::uint32_t>> merge_pairs(
    std::span<const std::uint32_t> ids);

// The text result; the removal and merge lines appear only when not empty.
void print_simulation_text(Console& console, const SimulationRequest& request,
                           const SimulationResult& result);

// The whole command. After the file was read and parsed, an unpaired --merge
// id or an id that no step has is an error naming the trace's ids; without a
// removal or a merge pair it prints the usage hint on standard error and
// succeeds.
CommandOutcome run_simulate(const CliCommand::Simulate& command, Console& console);

}  // namespace kf::cli
