// UTF-8 at the byte level: decoding one scalar value at a time and
// validation, for the file readers of this layer and the text helpers of
// core (core/text/unicode.h), which build on them.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kf::platform {

// The replacement character that next_scalar yields for an invalid byte.
inline constexpr char32_t kReplacementChar = U'\uFFFD';

// The number of ASCII bytes (below 0x80) of `s` from byte `pos` (at most
// s.size()) up to the first other byte or the end.
inline std::size_t ascii_prefix_length(std::string_view s, std::size_t pos);

// Decodes the scalar value that starts at byte `pos` of `s` (pos < s.size()).
// On a well-formed sequence (shortest form, no surrogate, at most U+10FFFF)
// stores the value in `out`, advances `pos` past it and returns true. On an
// invalid or truncated sequence stores U+FFFD, advances `pos` by one byte and
// returns false. At the end of `s` returns false and leaves `pos` unchanged.
inline bool next_scalar(std::string_view s, std::size_t& pos, char32_t& out);

// True when `s` is entirely well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Defined here so that the loops over long texts that call them inline them.
// Eight bytes at a time: texts of megabytes (transcripts, tool outputs) are
// mostly ASCII.
inline std::size_t ascii_prefix_length(std::string_view s, std::size_t pos) {
  const std::size_t start = pos;
  while (s.size() - pos >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + pos, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos - start;
}

inline bool next_scalar(std::string_view s, std::size_t& pos, char32_t& out) {
  if (pos >= s.size()) return false;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    ++pos;
    return true;
  }

  // Length and the allowed range of the second byte, which is where overlong
  // forms, surrogates and values above U+10FFFF are ruled out.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  }

  bool ok = len != 0 && s.size() - pos >= len;
  for (std::size_t i = 1; ok && i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) {
      ok = false;
    } else {
      value = (value << 6) | (b & 0x3F);
    }
  }
  if (!ok) {
    out = kReplacementChar;
    ++pos;
    return false;
  }
  out = value;
  pos += len;
  return true;
}

}  // namespace kf::platform
