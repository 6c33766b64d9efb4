// Token arithmetic of the metrics and the analysis: token counts are unsigned 32-bit,
// and sums and products of them saturate at 4294967295 rather than wrap, so
// an absurd trace gives "as much as can be counted" instead of a small value.
// Thread-safety: pure functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace kf::tokens {

inline constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// a + b, saturated.
constexpr std::uint32_t add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > kMax ? kMax : static_cast<std::uint32_t>(sum);
}

// A 64-bit count as a token count, saturated.
constexpr std::uint32_t from_u64(std::uint64_t v) {
  return v > kMax ? kMax : static_cast<std::uint32_t>(v);
}

// a * b, saturated.
constexpr std::uint32_t mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a > kMax / b) return kMax;
  return from_u64(a * b);
}

// A decimal amount as a token count: clamped to [0, 4294967295], then
// truncated toward zero; NaN counts as 0.
inline std::uint32_t from_decimal(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::uint32_t>(v);
}

// A decimal count as a 64-bit whole number: truncated toward zero; negative
// or NaN gives 0, too large saturates.
inline std::uint64_t whole_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// A decimal amount rounded to the nearest whole number (halves away from
// zero), then converted as from_decimal.
inline std::uint32_t from_rounded(double v) { return from_decimal(std::round(v)); }

}  // namespace kf::tokens
