#include "core/results/shl_result.h"

namespace kf {

Result<ShlResult> ShlResult::read_json(json::Reader& r) {
  ShlResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void ShlResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void ShlResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue ShlResult::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
