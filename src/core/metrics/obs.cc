/*
 * Sums the tokens of all steps and of the observation steps in one pass, then turns their ratio
 * into a score and a pass flag.
 */
#include "core/metrics/obs.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/text/format.h"

namespace kf {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Compares before adding, since kU32Max - a cannot wrap whereas a + b could.
  return b > kU32Max - a ? kU32Max : a + b;
}

}  // namespace

bool is_observation_step(const TraceStep& step) {
  return step.step_type == StepType::ToolCall || step.tool_name.has_value();
}

ObsResult compute_obs(const Trace& trace) {
  std::uint32_t total = 0;
  std::uint32_t observed = 0;
  for (const TraceStep& step : trace.steps) {
    total = saturating_add(total, step.tokens);
    if (is_observation_step(step)) observed = saturating_add(observed, step.tokens);
  }
  const double share =
      total > 0 ? std::min(1.0, static_cast<double>(observed) / static_cast<double>(total)) : 0.0;
  ObsResult r;
  r.score = text::round_half_away(share, 3);
  r.observation_tokens = observed;
  r.total_tokens = total;
  // Tests the unrounded share: 0.2996 is reported as 0.3 yet misses a target of 0.3.
  r.pass = share >= kObsTarget;
  r.target = kObsTarget;
  return r;
}

}  // namespace kf
