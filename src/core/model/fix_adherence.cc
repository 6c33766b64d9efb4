#include "core/model/fix_adherence.h"

namespace kf {

Result<FixAdherence> FixAdherence::read_json(json::Reader& r) {
  FixAdherence rec;
  if (auto s = json::read_record(r, rec); !s) return fail(s.error());
  return rec;
}

Result<FixAdherence> FixAdherence::from_json_text(std::string_view text) {
  return json::from_json_text<FixAdherence>(text);
}

JsonValue FixAdherence::to_json_value() const { return json::record_to_value(*this); }

void FixAdherence::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void FixAdherence::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

Result<IarResult> IarResult::read_json(json::Reader& r) {
  IarResult rec;
  if (auto s = json::read_record(r, rec); !s) return fail(s.error());
  return rec;
}

Result<IarResult> IarResult::from_json_text(std::string_view text) {
  return json::from_json_text<IarResult>(text);
}

JsonValue IarResult::to_json_value() const { return json::record_to_value(*this); }

void IarResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void IarResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

}  // namespace kf
