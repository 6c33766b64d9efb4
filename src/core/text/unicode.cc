/*
 * Scans UTF-8 text from front to back to count, cut, split, trim, repair or escape it. Counting,
 * cutting, splitting and trimming step with next_scalar, which moves the position on even at an
 * invalid byte, so their loops end on any input. The lossy conversion and the escaping work on raw
 * bytes instead. Cuts, words and trimmed texts are views into the caller's buffer, which must
 * outlive them.
 */
#include "core/text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kf::text {

std::size_t count_scalars(std::string_view utf8) {
  std::size_t pos = 0, count = 0;
  char32_t c = 0;
  while (pos < utf8.size()) {
    // In ASCII one byte is one scalar, so a whole run adds its length to both the position and the
    // count.
    const std::size_t ascii = ascii_prefix_length(utf8, pos);
    pos += ascii;
    count += ascii;
    if (pos < utf8.size()) {
      next_scalar(utf8, pos, c);
      ++count;
    }
  }
  return count;
}

std::string_view cut_scalars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  std::size_t taken = 0;
  char32_t c = 0;
  while (taken < n && pos < s.size()) {
    // ASCII runs a word at a time, never past the n-th scalar.
    const std::size_t ascii =
        ascii_prefix_length(s.substr(0, std::min(s.size(), pos + (n - taken))), pos);
    pos += ascii;
    taken += ascii;
    if (taken < n && pos < s.size()) {
      // The ASCII run stopped short of n, so a longer character or an invalid byte is next and
      // counts as one. "aéb" with n = 2 takes one byte for a, then two for é, and returns three
      // bytes.
      next_scalar(s, pos, c);
      ++taken;
    }
  }
  return s.substr(0, pos);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and so is a word character.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = 0;
  bool in_word = false;
  char32_t c = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const bool valid = next_scalar(s, pos, c);
    // An invalid byte is never a space, whatever c holds after the failed decode.
    const bool space = valid && is_white_space(c);
    if (space && in_word) {
      words.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  // A word that reaches the end of the text has no space after it to close it in the loop.
  if (in_word) words.push_back(s.substr(start));
  return words;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t pos = 0;
  std::size_t first = s.size();  // start of the first non-space character
  std::size_t last_end = 0;      // end of the last non-space character
  char32_t c = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const bool valid = next_scalar(s, pos, c);
    if (valid && is_white_space(c)) continue;
    // No character starts at s.size(), so that value safely means that none has been found yet.
    if (first == s.size()) first = at;
    last_end = pos;
  }
  if (first == s.size()) return s.substr(s.size());
  // For " a b " first is 1 and last_end is 4, which gives "a b" with its inner blank kept.
  return s.substr(first, last_end - first);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    // These bounds apply to the second byte only. The lead bytes below narrow them to shut out
    // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (b0 < 0x80) {
      len = 1;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
      len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      len = 3;
      if (b0 == 0xe0) lo = 0xa0;
      if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      len = 4;
      if (b0 == 0xf0) lo = 0x90;
      if (b0 == 0xf4) hi = 0x8f;
    }
    // Stray continuation bytes, C0, C1 and F5 to FF can start no sequence, so each is replaced
    // alone.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // The longest prefix of a well-formed sequence that is present; an
    // incomplete one becomes one replacement character.
    std::size_t good = 1;
    while (good < len && i + good < s.size()) {
      const auto b = static_cast<unsigned char>(s[i + good]);
      const unsigned char min = good == 1 ? lo : 0x80;
      const unsigned char max = good == 1 ? hi : 0xbf;
      if (b < min || b > max) break;
      ++good;
    }
    if (good == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Skips only the bytes that matched, so the one that broke the sequence is read afresh: E2 82
    // 41 gives one replacement character and then "A".
    i += good;
  }
  return out;
}

std::string escape_controls(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, since a negative char would pass the b < 0x20 test and index kHex out of range.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // U+0080..U+009F: C1 controls, which some terminals take as escapes.
      const auto c = static_cast<unsigned char>(s[++i]);
      out += "\\u{";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      out += '}';
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace kf::text
