/*
 * Defines the LDI records' JSON members and converts LoopType to and from text.
 */
#include "core/results/ldi_result.h"

namespace kf {

std::string_view as_str(LoopType t) { return json::enum_text(t); }

Result<LoopType> match_loop_type_variant(std::string_view text) {
  if (auto t = json::enum_from_text<LoopType>(text)) return *t;
  // Taking the expected texts from EnumTraits spares a second list to maintain.
  const auto& texts = json::EnumTraits<LoopType>::texts;
  return fail(json::unknown_variant_message(text, texts.data(), texts.size()));
}

KF_JSON_RECORD_DEFINE(DetectedLoop)

KF_JSON_RECORD_DEFINE(LdiResult)

}  // namespace kf
