#include "core/results/obs_result.h"

namespace kf {

Result<ObsResult> ObsResult::read_json(json::Reader& r) {
  ObsResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void ObsResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void ObsResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue ObsResult::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
