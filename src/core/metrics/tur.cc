/*
 * Scores a trace by discounting each step's tokens according to its flags and dividing the sum by
 * the trace total. Flags are only read here, so passes that append them must run first.
 */
#include "core/metrics/tur.h"

#include <cstdint>
#include <limits>

#include "core/metrics/step_text.h"
#include "core/text/format.h"

namespace kf {
namespace {

constexpr std::uint64_t kU32MaxWide = std::numeric_limits<std::uint32_t>::max();

// `fraction` of `tokens`, truncated toward zero (always within u32 range).
std::uint32_t truncated_share_of(std::uint32_t tokens, double fraction) {
  return static_cast<std::uint32_t>(static_cast<double>(tokens) * fraction);
}

std::uint32_t useful_tokens_of(const TraceStep& step) {
  // The heaviest discount wins and discounts do not multiply: a step with both OverDepth and
  // ContextBloat keeps 0.3, so 7 tokens count as 2.
  if (has_flag(step, StepFlag::Redundant) || has_flag(step, StepFlag::Loop) ||
      has_flag(step, StepFlag::Misfire))
    return 0;
  if (has_flag(step, StepFlag::OverDepth)) return truncated_share_of(step.tokens, 0.3);
  if (has_flag(step, StepFlag::ContextBloat)) return truncated_share_of(step.tokens, 0.5);
  return step.tokens;
}

}  // namespace

TurResult compute_tur(const Trace& trace) {
  const std::uint32_t total = total_tokens(trace);
  TurResult r;
  // Returns early because the total is the divisor below.
  if (total == 0) {
    r.score = 1.0;
    r.pass = true;
    r.target = kTurToolTarget;
    return r;
  }
  // Summed in 64 bits and saturated, so a long trace never wraps.
  std::uint64_t useful = 0;
  std::size_t tool_calls = 0;
  for (const TraceStep& step : trace.steps) {
    useful += useful_tokens_of(step);
    if (useful > kU32MaxWide) useful = kU32MaxWide;
    if (step.step_type == StepType::ToolCall) ++tool_calls;
  }
  // The cap applied after each addition makes this narrowing lossless.
  r.useful_tokens = static_cast<std::uint32_t>(useful);
  r.total_tokens = total;
  // A recorded total can be smaller than the useful sum; the unsigned subtraction would then wrap.
  r.wasted_tokens = r.useful_tokens > total ? 0 : total - r.useful_tokens;
  const double raw = static_cast<double>(r.useful_tokens) / static_cast<double>(total);
  r.score = text::round_half_away(raw, 3);
  r.target = tool_calls > 1 ? kTurToolTarget : kTurTarget;
  r.pass = raw >= r.target;
  return r;
}

}  // namespace kf
