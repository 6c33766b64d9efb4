#include "core/model/manifest.h"

namespace kf {

Result<RunManifest> RunManifest::read_json(json::Reader& r) {
  RunManifest rec;
  if (auto s = json::read_record(r, rec); !s) return fail(s.error());
  return rec;
}

Result<RunManifest> RunManifest::from_json_text(std::string_view text) {
  return json::from_json_text<RunManifest>(text);
}

std::size_t RunManifest::match_field(std::string_view key) {
  return json::match_field<RunManifest>(key);
}

JsonValue RunManifest::to_json_value() const { return json::record_to_value(*this); }

void RunManifest::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void RunManifest::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

}  // namespace kf
