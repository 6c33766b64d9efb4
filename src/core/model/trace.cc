#include "core/model/trace.h"

#include <limits>

namespace kf {

std::string_view as_str(StepType t) { return json::enum_text(t); }
std::string_view as_str(StepFlag f) { return json::enum_text(f); }

Result<TraceStep> TraceStep::read_json(json::Reader& r) {
  TraceStep step;
  if (auto s = json::read_record(r, step); !s) return fail(s.error());
  return step;
}

void TraceStep::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void TraceStep::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

Result<Trace> Trace::read_json(json::Reader& r) {
  Trace trace;
  if (auto s = json::read_record(r, trace); !s) return fail(s.error());
  return trace;
}

Result<Trace> Trace::from_json_text(std::string_view text) {
  return json::from_json_text<Trace>(text);
}

void Trace::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void Trace::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

std::uint32_t total_tokens(const Trace& trace) {
  if (trace.total_tokens != 0) return trace.total_tokens;
  std::uint64_t sum = 0;
  for (const auto& step : trace.steps) sum += step.tokens;
  constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(sum > cap ? cap : sum);
}

}  // namespace kf
