/*
 * Turns per-agent token counts into a money projection. One blended token price is computed first,
 * each agent gets a row priced with it, and the totals are then summed from those unrounded row
 * costs and scaled by the monthly run count. Percentages and dollar totals are rounded only when
 * stored, so later sums do not build on rounded costs.
 */
#include "core/analysis/cost.h"

#include "core/text/format.h"

namespace kf {

double blended_price_per_token(const CostPricing& pricing) {
  // Input and output shares add up to one token; the division by 1000 turns per-1000 prices into a
  // per-token price. With input 0.003, output 0.015 and share 0.3 this gives 0.0000021 + 0.0000045
  // = 0.0000066 USD.
  return (1.0 - pricing.output_share) * pricing.input_cost / 1000.0 +
         pricing.output_share * pricing.output_cost / 1000.0;
}

std::vector<CostProjectionRow> build_cost_rows(std::span<const AgentCostInput> inputs,
                                               double price_per_token) {
  std::vector<CostProjectionRow> rows;
  rows.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const AgentCostInput& in = inputs[i];
    CostProjectionRow row;
    row.agent_index = i;
    row.total_tokens = in.total_tokens;
    row.tokens_saved = in.tokens_saved;
    row.waste_pct = in.total_tokens > 0
                        ? text::round_half_away(static_cast<double>(in.tokens_saved) /
                                                    static_cast<double>(in.total_tokens) * 100.0,
                                                1)
                        : 0.0;
    // Unsigned subtraction would wrap to a huge count when the savings exceed the total, so the
    // kept tokens stop at 0. The waste share above has no such limit and can pass 100.
    const std::uint32_t kept =
        in.tokens_saved > in.total_tokens ? 0 : in.total_tokens - in.tokens_saved;
    row.current_cost_per_run_usd = price_per_token * static_cast<double>(in.total_tokens);
    row.optimised_cost_per_run_usd = price_per_token * static_cast<double>(kept);
    rows.push_back(row);
  }
  return rows;
}

CostProjection build_cost_projection(std::span<const AgentCostInput> inputs,
                                     std::uint32_t runs_per_month, const CostPricing& pricing) {
  CostProjection p;
  p.runs_per_month = runs_per_month;
  p.per_agent = build_cost_rows(inputs, blended_price_per_token(pricing));

  double current = 0.0;
  double optimised = 0.0;
  for (const CostProjectionRow& row : p.per_agent) {
    current += row.current_cost_per_run_usd;
    optimised += row.optimised_cost_per_run_usd;
  }

  // The overall share is taken over 64-bit sums: 32-bit sums would wrap
  // with a few large agents and give a share that means nothing.
  std::uint64_t sum_total = 0;
  std::uint64_t sum_saved = 0;
  for (const AgentCostInput& in : inputs) {
    sum_total += in.total_tokens;
    sum_saved += in.tokens_saved;
  }
  p.overall_waste_pct =
      sum_total > 0
          ? text::round_half_away(
                static_cast<double>(sum_saved) / static_cast<double>(sum_total) * 100.0, 1)
          : 0.0;

  // The greatest waste share; a tie goes to the later row.
  for (const CostProjectionRow& row : p.per_agent) {
    // The comparison uses shares already rounded to one decimal, so 33.34 and 33.31 tie at 33.3
    // and the later row wins.
    if (!p.worst_offender_index || row.waste_pct >= p.worst_offender_waste_pct) {
      p.worst_offender_index = row.agent_index;
      p.worst_offender_waste_pct = row.waste_pct;
    }
  }

  const double runs = static_cast<double>(runs_per_month);
  const double current_monthly = current * runs;
  const double optimised_monthly = optimised * runs;
  p.current_monthly_usd = text::round_half_away(current_monthly, 2);
  p.optimised_monthly_usd = text::round_half_away(optimised_monthly, 2);
  // Taken from the unrounded totals, so it can differ by a cent from the two stored ones: 10.004
  // and 4.996 are stored as 10.00 and 5.00, yet the saving is 5.01.
  p.savings_monthly_usd = text::round_half_away(current_monthly - optimised_monthly, 2);
  p.savings_annual_usd = text::round_half_away(12.0 * (current_monthly - optimised_monthly), 2);
  return p;
}

}  // namespace kf
