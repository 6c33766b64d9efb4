#include "core/results/rda_result.h"

namespace kf {

std::string_view as_str(Complexity c) { return json::enum_text(c); }

Result<Complexity> match_complexity_variant(std::string_view text) {
  if (auto c = json::enum_from_text<Complexity>(text)) return *c;
  const auto& texts = json::EnumTraits<Complexity>::texts;
  return fail(json::unknown_variant_message(text, texts.data(), texts.size()));
}

Result<RdaResult> RdaResult::read_json(json::Reader& r) {
  RdaResult result;
  if (auto s = json::read_record(r, result); !s) return fail(s.error());
  return result;
}

void RdaResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void RdaResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue RdaResult::to_json_value() const { return json::record_to_value(*this); }

std::size_t RdaResult::match_field(std::string_view key) {
  return json::match_field<RdaResult>(key);
}

}  // namespace kf
