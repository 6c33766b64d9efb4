/*
 * Defines RdaResult's JSON members and converts Complexity to and from text.
 */
#include "core/results/rda_result.h"

namespace kf {

std::string_view as_str(Complexity c) { return json::enum_text(c); }

Result<Complexity> match_complexity_variant(std::string_view text) {
  if (auto c = json::enum_from_text<Complexity>(text)) return *c;
  // The error lists the texts held by EnumTraits, so no copy is kept here.
  const auto& texts = json::EnumTraits<Complexity>::texts;
  return fail(json::unknown_variant_message(text, texts.data(), texts.size()));
}

KF_JSON_RECORD_DEFINE(RdaResult)

}  // namespace kf
