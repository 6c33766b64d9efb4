/*
 * Gives step types and flags their JSON texts, and counts a trace's tokens.
 */
#include "core/model/trace.h"

#include <limits>

namespace kf {

std::string_view as_str(StepType t) { return json::enum_text(t); }
std::string_view as_str(StepFlag f) { return json::enum_text(f); }

KF_JSON_RECORD_DEFINE(TraceStep)

KF_JSON_RECORD_DEFINE(Trace)

std::uint32_t total_tokens(const Trace& trace) {
  if (trace.total_tokens != 0) return trace.total_tokens;
  // Summed in 64 bits: steps of 4294967295 and 10 make 4294967305, returned as 4294967295.
  std::uint64_t sum = 0;
  for (const auto& step : trace.steps) sum += step.tokens;
  constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(sum > cap ? cap : sum);
}

}  // namespace kf
