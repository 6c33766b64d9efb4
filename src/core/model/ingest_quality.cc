#include "core/model/ingest_quality.h"

namespace kf {

Result<IngestQuality> IngestQuality::read_json(json::Reader& r) {
  IngestQuality rec;
  if (auto s = json::read_record(r, rec); !s) return fail(s.error());
  return rec;
}

Result<IngestQuality> IngestQuality::from_json_text(std::string_view text) {
  return json::from_json_text<IngestQuality>(text);
}

std::size_t IngestQuality::match_field(std::string_view key) {
  return json::match_field<IngestQuality>(key);
}

JsonValue IngestQuality::to_json_value() const { return json::record_to_value(*this); }

void IngestQuality::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void IngestQuality::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

}  // namespace kf
