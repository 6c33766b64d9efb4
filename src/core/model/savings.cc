#include "core/model/savings.h"

namespace kf {

Result<SavingsEstimate> SavingsEstimate::read_json(json::Reader& r) {
  SavingsEstimate rec;
  if (auto s = json::read_record(r, rec); !s) return fail(s.error());
  return rec;
}

Result<SavingsEstimate> SavingsEstimate::from_json_text(std::string_view text) {
  return json::from_json_text<SavingsEstimate>(text);
}

std::size_t SavingsEstimate::match_field(std::string_view key) {
  return json::match_field<SavingsEstimate>(key);
}

JsonValue SavingsEstimate::to_json_value() const { return json::record_to_value(*this); }

void SavingsEstimate::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void SavingsEstimate::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

}  // namespace kf
