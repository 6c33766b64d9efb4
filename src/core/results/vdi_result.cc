#include "core/results/vdi_result.h"

namespace kf {

Result<VdiStepResult> VdiStepResult::read_json(json::Reader& r) {
  VdiStepResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void VdiStepResult::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void VdiStepResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue VdiStepResult::to_json_value() const { return json::record_to_value(*this); }

Result<VdiResult> VdiResult::read_json(json::Reader& r) {
  VdiResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void VdiResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void VdiResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue VdiResult::to_json_value() const { return json::record_to_value(*this); }

std::size_t VdiResult::match_field(std::string_view key) {
  return json::match_field<VdiResult>(key);
}

}  // namespace kf
