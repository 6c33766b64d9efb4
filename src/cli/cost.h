// The cost command: audits each trace file (one agent each) with the
// built-in settings and projects the monthly cost of the agents now and with
// their estimated savings at a run volume and token prices.
// Thread-safety: runs on the command's thread.
#pragma once

#include <string>
#include <vector>

#include "cli/args/cli_command.h"
#include "cli/args/value_lists.h"
#include "cli/command_outcome.h"
#include "cli/console.h"
#include "core/analysis/cost.h"
#include "core/model/cost_projection.h"

namespace kf::cli {

// Traces with fewer steps are skipped with a notice.
inline constexpr std::size_t kCostMinSteps = 5;
// The share of tokens priced as output.
inline constexpr double kCostOutputShare = 0.25;

// The input and output prices of `preset` in USD per 1000 tokens, with the
// output share.
CostPricing preset_pricing(ProviderPreset preset);

// The prices the command uses: both given prices when both are given, else
// both of the preset (a lone given price has no effect).
CostPricing cost_pricing(const CliCommand::Cost& command);

// The text projection; `agent_names` holds one name per row, in row order.
void print_cost_text(Console& console, const CostProjection& projection, const CostPricing& pricing,
                     const std::vector<std::string>& agent_names);

// The whole command. Refuses prices that are not finite or are negative
// when both are given (a lone price is not used), before anything is read.
CommandOutcome run_cost(const CliCommand::Cost& command, Console& console);

}  // namespace kf::cli
