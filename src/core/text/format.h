// Number and time-stamp formatting for texts the program prints.
//  - format_plain: the plain number form (shortest digits that read back
//    exactly, never an exponent, "NaN", "inf", "-inf").
//  - format_fixed / format_fixed_signed: N decimals of the exact binary value,
//    an exact tie going to the even digit (what "{:.N}" and "{:+.N}" mean).
//  - round_half_away: the rounding of stored values (halves away from zero).
//    Formatting never applies it; callers round stored values first.
//  - align_left / align_right: fields counted in Unicode scalar values.
//  - format_rfc3339_utc: UTC time stamps with the "+00:00" offset.
//  - debug_quoted: a text in double quotes with its quotes, backslashes and
//    control characters escaped, as messages show a value.
// Thread-safety: pure functions; no locale is consulted.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kf::text {

// Shortest decimal that reads back as the same double, written without an
// exponent: 1e-7 -> "0.0000001", 1e21 -> "1000000000000000000000",
// 100.0 -> "100", -0.0 -> "-0"; "NaN", "inf", "-inf" for the special values.
std::string format_plain(double v);
// The same for a float: shortest digits that read back as the same float.
std::string format_plain(float v);

// Integers in plain decimal without grouping.
std::string format_plain_integer(long long v);
std::string format_plain_integer(unsigned long long v);

template <std::integral T>
requires(!std::same_as<std::remove_cv_t<T>, bool>) std::string format_plain(T v) {
  if constexpr (std::is_signed_v<T>) {
    return format_plain_integer(static_cast<long long>(v));
  } else {
    return format_plain_integer(static_cast<unsigned long long>(v));
  }
}

// `v` with `decimals` digits after the point (none and no point for 0),
// rounded from its exact binary value with exact ties to even:
// 12.25 @1 -> "12.2", 2.5 @0 -> "2", -0.5 @0 -> "-0", 1.005 @2 -> "1.00".
// A negative `decimals` is taken as 0. Non-finite: "NaN", "inf", "-inf".
std::string format_fixed(double v, int decimals);

// As format_fixed with the sign always written: "+1.5", "-0.5", "+0.0",
// "-0.0" for negative zero, "+inf", "-inf"; NaN stays "NaN".
std::string format_fixed_signed(double v, int decimals);

// format_fixed right-aligned in a field of `width` characters ("{:>W.N}").
std::string format_fixed_right(double v, int width, int decimals);

// round(x * 10^decimals) / 10^decimals in double precision, halves away from
// zero (std::round). A negative `decimals` rounds to tens, hundreds, ...
// Non-finite values, and values whose scaled form overflows, come back as is.
double round_half_away(double x, int decimals);

// `s` padded with blanks on the right (align_left) or left (align_right) to
// `width` characters, counted as Unicode scalar values; a longer `s` is
// returned whole, never cut.
// `text` in double quotes: '"' and '\\' escaped with a backslash, \n \r \t
// and NUL as such, every other control character (and DEL) as \u{hex}.
std::string debug_quoted(std::string_view text);

std::string align_left(std::string_view s, std::size_t width);
std::string align_right(std::string_view s, std::size_t width);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00" in UTC. The fraction
// appears only when nanos != 0: three digits for a whole number of
// milliseconds, else six for whole microseconds, else nine. Nanos of a second
// or more carry into the seconds. Years outside 0000-9999 are written with a
// sign ("+10000", "-0001") so the text stays unambiguous.
std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos);
std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace kf::text
