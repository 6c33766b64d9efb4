#include "core/results/ldi_result.h"

namespace kf {

std::string_view as_str(LoopType t) { return json::enum_text(t); }

Result<LoopType> match_loop_type_variant(std::string_view text) {
  if (auto t = json::enum_from_text<LoopType>(text)) return *t;
  const auto& texts = json::EnumTraits<LoopType>::texts;
  return fail(json::unknown_variant_message(text, texts.data(), texts.size()));
}

Result<DetectedLoop> DetectedLoop::read_json(json::Reader& r) {
  DetectedLoop loop;
  if (auto s = json::read_record(r, loop); !s) return fail(s.error());
  return loop;
}

void DetectedLoop::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void DetectedLoop::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue DetectedLoop::to_json_value() const { return json::record_to_value(*this); }

Result<LdiResult> LdiResult::read_json(json::Reader& r) {
  LdiResult result;
  if (auto s = json::read_record(r, result); !s) return fail(s.error());
  return result;
}

void LdiResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void LdiResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue LdiResult::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
