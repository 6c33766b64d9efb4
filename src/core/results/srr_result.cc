#include "core/results/srr_result.h"

namespace kf {

std::string_view as_str(Confidence c) { return json::enum_text(c); }

Result<SrrRedundantPair> SrrRedundantPair::read_json(json::Reader& r) {
  SrrRedundantPair pair;
  if (auto s = json::read_record(r, pair); !s) return fail(s.error());
  return pair;
}

void SrrRedundantPair::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void SrrRedundantPair::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue SrrRedundantPair::to_json_value() const { return json::record_to_value(*this); }

Result<SrrResult> SrrResult::read_json(json::Reader& r) {
  SrrResult result;
  if (auto s = json::read_record(r, result); !s) return fail(s.error());
  return result;
}

void SrrResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void SrrResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue SrrResult::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
