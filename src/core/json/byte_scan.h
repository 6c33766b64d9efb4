// Word-at-a-time scanning of JSON string bodies: eight bytes are classified
// with a few integer operations instead of eight table look-ups, which is
// where the reader and the writers spend most of their time on long texts.
//
// A mask has the high bit of a byte set where that byte is of the class. As a
// whole it is zero exactly when no byte of the word is; its lowest set bit
// marks the first such byte (bits above it may be spurious, from borrows).
// Thread-safety: pure functions.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kf::json::scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = kOnes * 0x80;

// Eight bytes with the first one in the lowest position, on any byte order,
// so that the lowest marked byte of a mask is the first one in the text.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

constexpr std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// '"', '\\' and U+0000..U+001F: the bytes a writer escapes.
constexpr std::uint64_t escape_bytes(std::uint64_t w) {
  return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHighs);
}

// The index (0..7) of the first marked byte of a non-zero mask.
inline int first_marked(std::uint64_t mask) { return std::countr_zero(mask) >> 3; }

// The first byte in [p, end) that `Mask` marks, or end; `is_marked` decides
// the last few bytes that do not fill a word.
template <std::uint64_t (*Mask)(std::uint64_t), class IsMarked>
inline const char* find_marked(const char* p, const char* end, IsMarked&& is_marked) {
  while (end - p >= 8) {
    if (std::uint64_t m = Mask(load_word(p)); m != 0) return p + first_marked(m);
    p += 8;
  }
  while (p < end && !is_marked(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The escape bytes and every byte of 0x80 and above (part of a UTF-8
// sequence). The subtractions borrow only out of bytes of the class, so the
// terms that exclude high bytes in escape_bytes are not needed here.
constexpr std::uint64_t escape_or_high_bytes(std::uint64_t w) {
  return (((w ^ (kOnes * '"')) - kOnes) | ((w ^ (kOnes * '\\')) - kOnes) | (w - kOnes * 0x20) | w) &
         kHighs;
}

inline bool is_escape_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first escape byte in [p, end), or end.
inline const char* find_escape(const char* p, const char* end) {
  return find_marked<escape_bytes>(p, end, is_escape_byte);
}

// The first escape byte or byte of 0x80 and above in [p, end), or end.
inline const char* find_escape_or_high(const char* p, const char* end) {
  return find_marked<escape_or_high_bytes>(
      p, end, [](unsigned char c) { return c >= 0x80 || is_escape_byte(c); });
}

}  // namespace kf::json::scan
