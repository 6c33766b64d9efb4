#include "core/results/cce_result.h"

namespace kf {

Result<ContextBloatStep> ContextBloatStep::read_json(json::Reader& r) {
  ContextBloatStep step;
  if (auto s = json::read_record(r, step); !s) return fail(s.error());
  return step;
}

void ContextBloatStep::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void ContextBloatStep::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue ContextBloatStep::to_json_value() const { return json::record_to_value(*this); }

Result<CceResult> CceResult::read_json(json::Reader& r) {
  CceResult result;
  if (auto s = json::read_record(r, result); !s) return fail(s.error());
  return result;
}

void CceResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void CceResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue CceResult::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
