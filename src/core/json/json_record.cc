#include "core/json/json_record.h"

#include <cmath>

namespace kf::json {

std::string expected_alternatives(const std::string_view* texts, std::size_t n) {
  std::string out;
  if (n == 0) return "there are no variants";
  if (n == 1) return "`" + std::string(texts[0]) + "`";
  if (n == 2) return "`" + std::string(texts[0]) + "` or `" + std::string(texts[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ", ";
    out += "`";
    out += texts[i];
    out += "`";
  }
  return out;
}

std::string unknown_variant_message(std::string_view text, const std::string_view* texts,
                                    std::size_t n) {
  return "unknown variant `" + std::string(text) + "`, expected " + expected_alternatives(texts, n);
}

JsonValue f64_to_value(double v) {
  if (!std::isfinite(v)) return JsonValue(nullptr);
  return JsonValue(v);
}

}  // namespace kf::json
