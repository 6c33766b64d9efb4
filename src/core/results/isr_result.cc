#include "core/results/isr_result.h"

namespace kf {

Result<LowNoveltyStep> LowNoveltyStep::read_json(json::Reader& r) {
  LowNoveltyStep step;
  if (auto s = json::read_record(r, step); !s) return fail(s.error());
  return step;
}

void LowNoveltyStep::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void LowNoveltyStep::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue LowNoveltyStep::to_json_value() const { return json::record_to_value(*this); }

Result<IsrResult> IsrResult::read_json(json::Reader& r) {
  IsrResult result;
  if (auto s = json::read_record(r, result); !s) return fail(s.error());
  return result;
}

void IsrResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void IsrResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue IsrResult::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
