// Lower-case hexadecimal text of bytes: digests, keys, signatures, trace and
// span ids, random file-name suffixes and the escapes of the JSON writers.
// The encoders are inline because the OTLP readers call them for every span.
// Thread-safety: pure functions without state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kf::platform {

// The lower-case hex digit of the low four bits of `v`.
constexpr char hex_digit(unsigned v) { return "0123456789abcdef"[v & 0x0f]; }

// The value of one ASCII hex digit of either case, or -1 for any other byte.
constexpr int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends two lower-case hex digits per byte of `bytes` to `out`, high nibble
// first, no separators.
inline void hex_encode_into(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (const std::uint8_t b : bytes) {
    *p++ = hex_digit(b >> 4);
    *p++ = hex_digit(b);
  }
}

inline void hex_encode_into(std::string_view bytes, std::string& out) {
  hex_encode_into(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size()),
                  out);
}

// The same as a new text; empty input gives the empty text.
inline std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  hex_encode_into(bytes, out);
  return out;
}

inline std::string hex_encode(std::string_view bytes) {
  std::string out;
  hex_encode_into(bytes, out);
  return out;
}

}  // namespace kf::platform
