#include "core/results/ccr_result.h"

namespace kf {

Result<CcrStepResult> CcrStepResult::read_json(json::Reader& r) {
  CcrStepResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void CcrStepResult::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void CcrStepResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue CcrStepResult::to_json_value() const { return json::record_to_value(*this); }

std::size_t CcrStepResult::match_field(std::string_view key) {
  return json::match_field<CcrStepResult>(key);
}

Result<CcrResult> CcrResult::read_json(json::Reader& r) {
  CcrResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void CcrResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void CcrResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue CcrResult::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
