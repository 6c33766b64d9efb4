#include "core/results/csd_result.h"

namespace kf {

Result<CsdStepResult> CsdStepResult::read_json(json::Reader& r) {
  CsdStepResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void CsdStepResult::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void CsdStepResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue CsdStepResult::to_json_value() const { return json::record_to_value(*this); }

Result<CsdResult> CsdResult::read_json(json::Reader& r) {
  CsdResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void CsdResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void CsdResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue CsdResult::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
