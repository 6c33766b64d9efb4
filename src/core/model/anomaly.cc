#include "core/model/anomaly.h"

namespace kf {

Result<Anomaly> Anomaly::read_json(json::Reader& r) {
  Anomaly rec;
  if (auto s = json::read_record(r, rec); !s) return fail(s.error());
  return rec;
}

Result<Anomaly> Anomaly::from_json_text(std::string_view text) {
  return json::from_json_text<Anomaly>(text);
}

Result<std::vector<Anomaly>> Anomaly::read_json_list(json::Reader& r) {
  std::vector<Anomaly> list;
  if (auto s = json::Codec<std::vector<Anomaly>>::read(r, list); !s) return fail(s.error());
  return list;
}

JsonValue Anomaly::to_json_value() const { return json::record_to_value(*this); }

void Anomaly::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void Anomaly::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

}  // namespace kf
