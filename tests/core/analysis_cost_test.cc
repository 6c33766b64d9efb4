#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/analysis/cost.h"
#include "support/golden.h"

namespace kf {
namespace {

const CostPricing kSonnet{3.0, 15.0, 0.25};

TEST(CostProjection, SingleAgentExample) {
  const std::vector<AgentCostInput> inputs = {{10000, 2500}};
  EXPECT_DOUBLE_EQ(blended_price_per_token(kSonnet), 0.006);
  const CostProjection p = build_cost_projection(inputs, 50000, kSonnet);
  ASSERT_EQ(p.per_agent.size(), 1u);
  EXPECT_DOUBLE_EQ(p.per_agent[0].current_cost_per_run_usd, 60.0);
  EXPECT_DOUBLE_EQ(p.per_agent[0].optimised_cost_per_run_usd, 45.0);
  EXPECT_EQ(p.per_agent[0].waste_pct, 25.0);
  EXPECT_EQ(p.current_monthly_usd, 3000000.0);
  EXPECT_EQ(p.optimised_monthly_usd, 2250000.0);
  EXPECT_EQ(p.savings_monthly_usd, 750000.0);
  EXPECT_EQ(p.savings_annual_usd, 9000000.0);
  EXPECT_EQ(p.overall_waste_pct, 25.0);
  EXPECT_EQ(p.worst_offender_index, 0u);
  EXPECT_EQ(p.worst_offender_waste_pct, 25.0);
  EXPECT_EQ(p.runs_per_month, 50000u);
  std::string out;
  p.write_json_pretty(out);
  test::expect_golden("analysis/cost/single_agent.pretty.json", out);
}

TEST(CostProjection, RowEdgeCases) {
  const std::vector<AgentCostInput> inputs = {{0, 50}, {100, 150}, {1000, 125}};
  const std::vector<CostProjectionRow> rows = build_cost_rows(inputs, 0.01);
  ASSERT_EQ(rows.size(), 3u);
  // No tokens: no waste and no cost, whatever is saved.
  EXPECT_EQ(rows[0], (CostProjectionRow{0, 0, 50, 0.0, 0.0, 0.0}));
  // Saving more than the total: waste above 100 and nothing left to pay.
  EXPECT_EQ(rows[1].waste_pct, 150.0);
  EXPECT_EQ(rows[1].optimised_cost_per_run_usd, 0.0);
  EXPECT_EQ(rows[1].current_cost_per_run_usd, 1.0);
  // 12.5 rounds half away from zero to 12.5 at one decimal; 125/1000.
  EXPECT_EQ(rows[2].waste_pct, 12.5);
  EXPECT_EQ(rows[2].agent_index, 2u);
}

TEST(CostProjection, WorstOffenderTieGoesToLaterRow) {
  const std::vector<AgentCostInput> inputs = {{100, 10}, {200, 40}, {1000, 200}, {50, 1}};
  const CostProjection p = build_cost_projection(inputs, 10, kSonnet);
  EXPECT_EQ(p.worst_offender_index, 2u);
  EXPECT_EQ(p.worst_offender_waste_pct, 20.0);
  EXPECT_EQ(p.overall_waste_pct, 18.6);  // 251 / 1350
}

TEST(CostProjection, OverallShareDoesNotWrapOnLargeTotals) {
  // Two agents of 3e9 tokens each: a 32-bit total would wrap to 1705032704.
  const std::vector<AgentCostInput> inputs = {{3000000000u, 600000000u}, {3000000000u, 0}};
  const CostProjection p = build_cost_projection(inputs, 1, kSonnet);
  EXPECT_EQ(p.overall_waste_pct, 10.0);
  // Saved sums past 32 bits too: 3e9 saved of 6e9.
  const std::vector<AgentCostInput> halves = {{3000000000u, 1500000000u},
                                              {3000000000u, 1500000000u}};
  EXPECT_EQ(build_cost_projection(halves, 1, kSonnet).overall_waste_pct, 50.0);
}

TEST(CostProjection, NoInputs) {
  const CostProjection p = build_cost_projection({}, 100, kSonnet);
  EXPECT_FALSE(p.worst_offender_index.has_value());
  EXPECT_EQ(p.worst_offender_waste_pct, 0.0);
  EXPECT_EQ(p.overall_waste_pct, 0.0);
  EXPECT_EQ(p.current_monthly_usd, 0.0);
  EXPECT_TRUE(p.per_agent.empty());
}

TEST(CostProjection, SavingsRoundedFromUnroundedProducts) {
  // Per run 0.0049 now and 0.0032 after; at 3 runs 0.0147 and 0.0096:
  // monthly figures 0.01 and 0.01, but savings 0.0051 rounds to 0.01.
  const std::vector<AgentCostInput> inputs = {{49, 17}};
  const CostProjection p = build_cost_projection(inputs, 3, {0.1, 0.1, 0.0});
  EXPECT_EQ(p.current_monthly_usd, 0.01);
  EXPECT_EQ(p.optimised_monthly_usd, 0.01);
  EXPECT_EQ(p.savings_monthly_usd, 0.01);
  EXPECT_EQ(p.savings_annual_usd, 0.06);
}

}  // namespace
}  // namespace kf
