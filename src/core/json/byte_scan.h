// Word-at-a-time scanning of JSON string bodies: eight bytes are classified
// with a few integer operations instead of eight table look-ups, which is
// where the reader and the writers spend most of their time on long texts.
//
// A mask has the high bit of a byte set where that byte is of the class. As a
// whole it is zero exactly when no byte of the word is; its lowest set bit
// marks the first such byte (bits above it may be spurious, from borrows).
// Thread-safety: pure functions.
#pragma once

#include <array>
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

// The first byte in [p, end) that `Mask` marks, or end. Bytes from `lo` (at
// most p) on may be read. The last few bytes that do not fill a word are
// tested in the word that ends at `end` when there is one, else one by one
// with `is_marked`.
template <std::uint64_t (*Mask)(std::uint64_t), class IsMarked>
inline const char* find_marked(const char* p, const char* end, const char* lo,
                               IsMarked&& is_marked) {
  while (end - p >= 8) {
    if (std::uint64_t m = Mask(load_word(p)); m != 0) return p + first_marked(m);
    p += 8;
  }
  if (p == end) return end;
  if (end - lo >= 8) {
    // Shifting drops the bytes before p and brings in zero bytes after the
    // last one; both masks mark a zero byte, so the first mark is at the
    // first marked byte or at `end`.
    const auto rest = static_cast<int>(end - p);
    return p + first_marked(Mask(load_word(end - 8) >> (8 * (8 - rest))));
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

// Byte classes for the few bytes that do not fill a word: bit 0 for the
// escape bytes, bit 1 for those and every byte of 0x80 and above.
inline constexpr auto kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool escape = c < 0x20 || c == '"' || c == '\\';
    t[c] = static_cast<std::uint8_t>((escape ? 1 : 0) | (escape || c >= 0x80 ? 2 : 0));
  }
  return t;
}();

inline bool is_escape_byte(unsigned char c) { return (kByteClass[c] & 1) != 0; }

// The first escape byte in [p, end), or end; bytes from `lo` on may be read.
inline const char* find_escape(const char* p, const char* end, const char* lo) {
  return find_marked<escape_bytes>(p, end, lo, is_escape_byte);
}

// The first escape byte or byte of 0x80 and above in [p, end), or end; bytes
// from `lo` on may be read.
inline const char* find_escape_or_high(const char* p, const char* end, const char* lo) {
  return find_marked<escape_or_high_bytes>(
      p, end, lo, [](unsigned char c) { return (kByteClass[c] & 2) != 0; });
}

}  // namespace kf::json::scan
