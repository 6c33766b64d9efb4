#include "core/results/tur_result.h"

namespace kf {

Result<TurResult> TurResult::read_json(json::Reader& r) {
  TurResult result;
  if (auto s = json::read_record(r, result); !s) return fail(s.error());
  return result;
}

void TurResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void TurResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue TurResult::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
