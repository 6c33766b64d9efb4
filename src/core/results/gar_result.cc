#include "core/results/gar_result.h"

namespace kf {

Result<GarStepResult> GarStepResult::read_json(json::Reader& r) {
  GarStepResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void GarStepResult::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void GarStepResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue GarStepResult::to_json_value() const { return json::record_to_value(*this); }

Result<GarResult> GarResult::read_json(json::Reader& r) {
  GarResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void GarResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void GarResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue GarResult::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
