// Word splitting and trimming for the metrics' inner loops: the same results
// as text::split_words and text::trim_white_space, with ASCII bytes decided
// in place (the metrics split every text of a long trace several times) and
// only other bytes decoded through text::next_scalar.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/text/unicode.h"

namespace kf {

// Whether the scalar that starts at `pos` is white space; advances `pos`
// past it exactly as text::next_scalar does.
inline bool fast_next_is_space(std::string_view s, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return b == ' ' || (b >= 0x09 && b <= 0x0D);
  }
  char32_t c = 0;
  const bool valid = text::next_scalar(s, pos, c);
  return valid && text::is_white_space(c);
}

// Calls `visit` with each word of `s` (as text::split_words), in order.
template <class Visit>
inline void for_each_word(std::string_view s, Visit&& visit) {
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const bool space = fast_next_is_space(s, pos);
    if (space && in_word) {
      visit(s.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) visit(s.substr(start));
}

// The words of `s` (as text::split_words) into `words`, which is cleared.
inline void fast_split_words_into(std::string_view s, std::vector<std::string_view>& words) {
  words.clear();
  for_each_word(s, [&](std::string_view word) { words.push_back(word); });
}

// text::split_words(s).
inline std::vector<std::string_view> fast_split_words(std::string_view s) {
  std::vector<std::string_view> words;
  fast_split_words_into(s, words);
  return words;
}

// The number of words of `s` (text::split_words(s).size()), or `most` once
// that many are found (the rest of the text is not read).
inline std::size_t fast_count_words(std::string_view s,
                                    std::size_t most = static_cast<std::size_t>(-1)) {
  std::size_t count = 0, pos = 0;
  bool in_word = false;
  while (pos < s.size() && count < most) {
    const bool space = fast_next_is_space(s, pos);
    if (space) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++count;
    }
  }
  return count;
}

// text::trim_white_space(s). The start is found walking forward; the end
// walking back over ASCII bytes, each a character of its own whatever comes
// before it (no UTF-8 sequence holds one), so only a text that ends in other
// bytes is walked to its end.
inline std::string_view fast_trim_white_space(std::string_view s) {
  std::size_t pos = 0;
  std::size_t first = s.size();
  while (pos < s.size()) {
    const std::size_t at = pos;
    if (fast_next_is_space(s, pos)) continue;
    first = at;
    break;
  }
  if (first == s.size()) return s.substr(s.size());
  // `pos` is past the first character that is not white space.
  std::size_t end = s.size();
  while (end > pos) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b >= 0x80) break;
    if (!(b == ' ' || (b >= 0x09 && b <= 0x0D))) return s.substr(first, end - first);
    --end;
  }
  if (end == pos) return s.substr(first, pos - first);
  std::size_t last_end = pos;
  while (pos < end) {
    if (!fast_next_is_space(s, pos)) last_end = pos;
  }
  return s.substr(first, last_end - first);
}

}  // namespace kf
