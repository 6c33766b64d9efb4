/*
 * Checks compute_obs, which divides the tokens of observation steps by the tokens of all steps.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/metrics/obs.h"

namespace kf {
namespace {

TraceStep obs_step(StepType type, std::uint32_t tokens, std::optional<std::string> tool = {}) {
  TraceStep s;
  s.step_type = type;
  s.tokens = tokens;
  s.tool_name = std::move(tool);
  return s;
}

TEST(Obs, NoStepsFails) { EXPECT_EQ(compute_obs(Trace{}), (ObsResult{0.0, 0, 0, false, 0.3})); }

// A tool name or the ToolCall type makes a step an observation, giving 100 + 200 = 300. Of 1001
// tokens that shows as 0.3 but fails; of 1000 it is exactly 0.3 and passes.
TEST(Obs, ObservationSteps) {
  Trace t;
  t.total_tokens = 7;  // ignored
  t.steps = {obs_step(StepType::Reasoning, 100, "search"), obs_step(StepType::ToolCall, 200),
             obs_step(StepType::Reasoning, 700), obs_step(StepType::Handoff, 1)};
  EXPECT_EQ(compute_obs(t), (ObsResult{0.3, 300, 1001, false, 0.3}));
  t.steps.pop_back();
  EXPECT_EQ(compute_obs(t), (ObsResult{0.3, 300, 1000, true, 0.3}));
}

// Five billion tokens exceed 32 bits, so both sums stop at 4294967295.
TEST(Obs, SumsSaturate) {
  Trace t;
  t.steps = {obs_step(StepType::ToolCall, 3'000'000'000u),
             obs_step(StepType::ToolCall, 2'000'000'000u)};
  EXPECT_EQ(compute_obs(t), (ObsResult{1.0, 4294967295u, 4294967295u, true, 0.3}));
}

}  // namespace
}  // namespace kf
