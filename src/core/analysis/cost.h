// Cost projection of the cost command: per-agent cost per run now and after
// the recommended changes, monthly and annual totals at a run volume, the
// overall waste share and the worst offender.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/model/cost_projection.h"

namespace kf {

// One agent's figures per run.
struct AgentCostInput {
  std::uint32_t total_tokens = 0;
  // Tokens per run that the recommended changes would save.
  std::uint32_t tokens_saved = 0;

  friend bool operator==(const AgentCostInput&, const AgentCostInput&) = default;
};

// Prices in USD per 1000 tokens, and the share of tokens priced as output.
struct CostPricing {
  double input_cost = 0.0;
  double output_cost = 0.0;
  double output_share = 0.0;

  friend bool operator==(const CostPricing&, const CostPricing&) = default;
};

// The blended price of one token under `pricing`.
double blended_price_per_token(const CostPricing& pricing);

// One row per input, in input order, priced at `price_per_token`.
std::vector<CostProjectionRow> build_cost_rows(std::span<const AgentCostInput> inputs,
                                               double price_per_token);

// The projection of `inputs` at `runs_per_month` runs. Never fails.
CostProjection build_cost_projection(std::span<const AgentCostInput> inputs,
                                     std::uint32_t runs_per_month, const CostPricing& pricing);

}  // namespace kf
