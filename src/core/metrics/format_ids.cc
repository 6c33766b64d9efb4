/*
 * Formats each number through text::format_plain into a vector reserved at the input's length, so
 * the text at position k belongs to entry k and repeated ids stay repeated.
 */
#include "core/metrics/format_ids.h"

#include "core/text/format.h"

namespace kf {

std::vector<std::string> u32s_to_strings(std::span<const std::uint32_t> ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const std::uint32_t id : ids) texts.push_back(text::format_plain(id));
  return texts;
}

std::vector<std::string> step_pairs_to_strings(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  std::vector<std::string> texts;
  texts.reserve(pairs.size());
  for (const auto& [first, second] : pairs) {
    texts.push_back(text::format_plain(first) + "+" + text::format_plain(second));
  }
  return texts;
}

}  // namespace kf
