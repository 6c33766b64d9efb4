/*
 * Turns numbers, times and strings into text that does not depend on the locale. Floating-point
 * values first pass through special_value, then std::to_chars writes the digits; the plain form is
 * rebuilt from scientific text, while the fixed form is taken as written. The signed and
 * right-aligned forms build on format_fixed, and both time overloads end in the one taking seconds
 * and nanoseconds. The functions share no mutable state.
 */
#include "core/text/format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/text/unicode.h"

namespace kf::text {

namespace {

// Non-finite values share one spelling in every form.
bool special_value(double v, std::string& out) {
  // True means `out` holds the finished text and the caller must return it. A NaN loses its sign,
  // an infinity keeps it.
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Lays out the shortest scientific text of to_chars ("-1.5e+300", "1e-07",
// "0e+00") as a plain decimal without exponent.
std::string plain_from_scientific(std::string_view sci) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // The exponent mark must be present: the substr calls below rely on it, and to_chars writes one
  // for every finite value in scientific form.
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars rejects a leading plus sign, which would leave the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // Digits before the decimal point: the value is 0.digits * 10^point.
  const long point = static_cast<long>(exponent) + 1;
  const long n = static_cast<long>(digits.size());
  // "1.5e-07" has digits "15" and point -6, so six zeros follow "0." and the result is
  // "0.00000015".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // "1.5e+03" has point 4 and two digits, so two zeros are added: "1500". Whole values get no
    // decimal point, and zero comes out as "0".
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    // "1.25e+01" has point 2 and three digits, so the text splits into "12.5".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// Kept generic so that a float gets its own shortest digits: 0.1f gives "0.1", whereas widening it
// to double first would give "0.10000000149011612". Only the special-value test widens.
template <class F>
std::string plain_float(F v) {
  std::string out;
  if (special_value(static_cast<double>(v), out)) return out;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return plain_from_scientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// Measures width with count_scalars rather than in bytes, so multi-byte characters do not shorten
// the padding. Text already at or over the width is returned whole, never cut.
std::string pad(std::string_view s, std::size_t width, bool left) {
  const std::size_t n = count_scalars(s);
  if (n >= width) return std::string(s);
  std::string out;
  out.reserve(s.size() + (width - n));
  if (!left) out.append(width - n, ' ');
  out += s;
  if (left) out.append(width - n, ' ');
  return out;
}

// Exact powers of ten up to 10^22 (the largest exactly representable).
double pow10(int k) {
  static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (k >= 0 && k <= 22) return kExact[k];
  return std::pow(10.0, k);
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days), valid for the whole int64 range used here.
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 of the Unix epoch becomes 719468: era 4, doe 135080, yoe
  // 369, doy 306, mp 10, which gives 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to get the floor; otherwise
  // doe would leave its range.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);                    // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string format_plain(double v) { return plain_float(v); }
std::string format_plain(float v) { return plain_float(v); }

std::string format_plain_integer(long long v) { return fmt::format("{}", v); }
std::string format_plain_integer(unsigned long long v) { return fmt::format("{}", v); }

std::string format_fixed(double v, int decimals) {
  std::string out;
  if (special_value(v, out)) return out;
  if (decimals < 0) decimals = 0;
  // std::to_chars with a precision rounds the exact binary value, ties to
  // even, independent of locale and rounding mode. Room for the sign, 309
  // integer digits, the point and the decimals; the digits are written on
  // the stack first, so the result holds only its own length (these texts
  // are kept by the thousand in step flags and report records).
  constexpr std::size_t kStackDigits = 352;
  // Up to 32 decimals fit the stack buffer (32 + 320 = 352); more take the heap path below.
  const std::size_t room = static_cast<std::size_t>(decimals) + 320;
  if (room <= kStackDigits) {
    char digits[kStackDigits];
    const auto r = std::to_chars(digits, digits + room, v, std::chars_format::fixed, decimals);
    out.assign(digits, r.ptr);
    return out;
  }
  out.resize(room);
  const auto r =
      std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(r.ptr - out.data()));
  out.shrink_to_fit();
  return out;
}

std::string format_fixed_signed(double v, int decimals) {
  std::string out = format_fixed(v, decimals);
  // Testing the sign bit rather than v < 0 keeps -0.0 from becoming "+-0.00". Positive zero and
  // infinity do get a plus, NaN none.
  if (!std::isnan(v) && !std::signbit(v)) out.insert(out.begin(), '+');
  return out;
}

std::string format_fixed_right(double v, int width, int decimals) {
  // A negative width would turn into a huge size_t, so it counts as no padding.
  return align_right(format_fixed(v, decimals), width < 0 ? 0 : static_cast<std::size_t>(width));
}

// Unlike format_fixed, ties move away from zero: 0.125 to two decimals scales to 12.5 and gives
// 0.13, where format_fixed writes "0.12".
double round_half_away(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  if (decimals >= 0) {
    const double p = pow10(decimals);
    const double scaled = x * p;
    // Scaling can overflow, as with 1e300 to ten decimals; x is then returned unrounded instead of
    // as infinity.
    if (!std::isfinite(scaled)) return x;
    return std::round(scaled) / p;
  }
  // Negative decimals round left of the point: 1250 with -2 gives 12.5, then 13, then 1300.
  const double p = pow10(-decimals);
  return std::round(x / p) * p;
}

std::string align_left(std::string_view s, std::size_t width) { return pad(s, width, true); }
std::string align_right(std::string_view s, std::size_t width) { return pad(s, width, false); }

std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos) {
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = unix_seconds / kDay;
  std::int64_t secs = unix_seconds % kDay;
  // Floors the division for times before 1970: -1 second becomes day -1, second 86399, hence
  // 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += kDay;
    --days;
  }
  // Carry whole seconds out of nanos without risking overflow of unix_seconds.
  secs += nanos / 1'000'000'000u;
  nanos %= 1'000'000'000u;
  // The seconds carried from nanos can pass midnight, so the day must be settled before the date
  // is computed.
  days += secs / kDay;
  secs %= kDay;

  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);

  std::string out;
  // Years outside 0 to 9999 carry a sign: -5 is written "-0005" and 10000 "+10000".
  if (year < 0) {
    out = fmt::format("-{:04}", -year);
  } else if (year > 9999) {
    out = fmt::format("+{}", year);
  } else {
    out = fmt::format("{:04}", year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", month, day, secs / 3600, secs / 60 % 60,
                     secs % 60);
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 500'000'000 gives
  // ".500", 1'500'000 gives ".001500", and zero writes none.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // The remainder must be non-negative before the unsigned cast: -1 ns becomes second -1 with
  // 999'999'999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return format_rfc3339_utc(secs, static_cast<std::uint32_t>(rem));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // The range test needs the unsigned value: where char is signed, bytes from 0x80 up would be
    // negative and pass as control characters. They are copied as they are, which leaves UTF-8
    // sequences intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kf::text
