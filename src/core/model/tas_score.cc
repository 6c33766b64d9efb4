#include "core/model/tas_score.h"

namespace kf {

Result<TasScore> TasScore::read_json(json::Reader& r) {
  TasScore score;
  if (auto s = json::read_record(r, score); !s) return fail(s.error());
  return score;
}

Result<TasScore> TasScore::from_json_text(std::string_view text) {
  return json::from_json_text<TasScore>(text);
}

void TasScore::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void TasScore::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue TasScore::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
