#include "core/model/weights.h"

namespace kf {

Result<Weights> Weights::read_json(json::Reader& r) {
  Weights w;
  if (auto s = json::read_record(r, w); !s) return fail(s.error());
  return w;
}

Result<Weights> Weights::from_json_text(std::string_view text) {
  return json::from_json_text<Weights>(text);
}

void Weights::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void Weights::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue Weights::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
