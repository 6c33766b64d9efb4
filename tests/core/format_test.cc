/*
 * Fixes the text forms of numbers, padded fields and UTC times. The plain form gives the shortest
 * digits that read back to the same value, while the fixed form rounds the exact stored value with
 * ties to even. round_half_away returns a number and rounds ties the other way, so the two can
 * differ for one input. Signs of negative zero, NaN and the infinities have their own expected
 * results throughout.
 */
#include "core/text/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace kf::text {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Large values show the shortest digits padded with zeros: 1.5e300 is "15" and 299 zeros, 301
// digits in all. The smallest subnormal, 5e-324, needs 323 zeros between the point and its only
// digit.
TEST(FormatPlain, ShortestDigitsWithoutExponent) {
  const struct {
    double input;
    std::string expected;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {20.0, "20"},
      {100.0, "100"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {-1e-5, "-0.00001"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {1e21, "1000000000000000000000"},
      {123456789012345680.0, "123456789012345680"},
      {1.5e300, "15" + std::string(299, '0')},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_plain(c.input), c.expected) << "input " << c.expected;
  }
}

// Random bit patterns: every finite double must read back exactly from its
// plain form, and the form never carries an exponent.
TEST(FormatPlain, ReadsBackExactlyForRandomDoubles) {
  // The standard defines the output of mt19937_64 for a given seed, so each platform tests the
  // same values.
  std::mt19937_64 rng(20250301);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    // Copying the bytes reaches subnormals and extreme exponents, which converting the integer to
    // double would not.
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string s = format_plain(v);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    const double back = std::strtod(s.c_str(), nullptr);
    // Comparing bits is stricter than ==, which would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
  }
}

// A float is formatted from its own precision; widened to double first, 0.1f would print as
// 0.10000000149011612. A uint8_t prints as a number, not as a character.
TEST(FormatPlain, FloatsAndIntegers) {
  EXPECT_EQ(format_plain(0.1f), "0.1");
  EXPECT_EQ(format_plain(-0.0f), "-0");
  EXPECT_EQ(format_plain(0), "0");
  EXPECT_EQ(format_plain(1000000), "1000000");
  EXPECT_EQ(format_plain(-42), "-42");
  EXPECT_EQ(format_plain(std::uint8_t{200}), "200");
  EXPECT_EQ(format_plain(std::uint32_t{4294967295u}), "4294967295");
  EXPECT_EQ(format_plain(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(format_plain(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

// A decimal literal is often not a tie once stored: 12.25 is exact and goes to the even 12.2,
// while 12.35 is stored slightly lower and goes to 12.3. The sign survives rounding to zero, so
// -0.04 gives "-0.0".
TEST(FormatFixed, ExactValueRoundedTiesToEven) {
  const struct {
    double input;
    int decimals;
    std::string expected;
  } cases[] = {
      {12.25, 1, "12.2"},  // exact tie, even digit below
      {12.35, 1, "12.3"},  // really 12.3499999...
      {0.375, 2, "0.38"},  // exact tie, even digit above
      {0.125, 2, "0.12"},
      {1.005, 2, "1.00"},  // really 1.00499999...
      {2.675, 2, "2.67"},
      {99.95, 1, "100.0"},  // really 99.9500000000000028...
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {-0.5, 0, "-0"},
      {-2.5, 0, "-2"},
      {-3.5, 0, "-4"},
      {-12.25, 1, "-12.2"},
      {-0.04, 1, "-0.0"},
      {-0.0, 1, "-0.0"},
      {0.0, 2, "0.00"},
      {70.0, 1, "70.0"},
      {123456.789, 0, "123457"},
      {1e-7, 3, "0.000"},
      {5e-324, 2, "0.00"},
      {1e21, 1, "1000000000000000000000.0"},
      {0.1, 20, "0.10000000000000000555"},
      {2.5, -1, "2"},  // negative precision taken as 0
      {kNaN, 2, "NaN"},
      {kInf, 1, "inf"},
      {-kInf, 0, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed(c.input, c.decimals), c.expected)
        << "case " << c.expected << " @" << c.decimals;
  }
}

// The integer part of 1e300 has 301 digits, and ".00" adds three. Its digits are those of the
// stored double, so they end in neither zeros nor the shortest form that format_plain writes.
TEST(FormatFixed, HugeValuesShowEveryIntegerDigit) {
  const std::string s = format_fixed(1e300, 2);
  EXPECT_EQ(s.size(), 301u + 3u);
  EXPECT_EQ(s.substr(0, 20), "10000000000000000525");
  EXPECT_EQ(s.substr(s.size() - 3), ".00");
  EXPECT_EQ(format_fixed(-std::numeric_limits<double>::max(), 0).size(), 1u + 309u);
}

// A value rounded to zero keeps its original sign: 0.5 gives "+0" and -0.04 gives "-0.0". NaN is
// written without a sign.
TEST(FormatFixed, SignedAlwaysWritesTheSign) {
  const struct {
    double input;
    int decimals;
    std::string expected;
  } cases[] = {
      {1.5, 1, "+1.5"},   {-0.5, 1, "-0.5"},   {0.0, 1, "+0.0"}, {-0.0, 1, "-0.0"},
      {-0.04, 1, "-0.0"}, {12.25, 1, "+12.2"}, {0.5, 0, "+0"},   {kInf, 1, "+inf"},
      {-kInf, 1, "-inf"}, {kNaN, 1, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed_signed(c.input, c.decimals), c.expected) << "case " << c.expected;
  }
}

// The second argument is the minimum width, the third the number of decimals. A text wider than
// the field is kept whole.
TEST(FormatFixed, RightAlignedField) {
  EXPECT_EQ(format_fixed_right(3.14159, 8, 2), "    3.14");
  EXPECT_EQ(format_fixed_right(-12.25, 6, 1), " -12.2");
  EXPECT_EQ(format_fixed_right(1234.5, 3, 1), "1234.5");
}

// The value is scaled by a power of ten, rounded and scaled back, so the scaled product decides:
// 2.675 * 100 is exactly 267.5 and goes up to 2.68, though format_fixed gives 2.67. Negative
// decimals round to tens or hundreds: 1250 becomes 12.5, then 13, then 1300. If scaling overflows,
// the input is returned.
TEST(RoundHalfAway, StoredValuesRoundHalvesAwayFromZero) {
  const struct {
    const char* name;
    double input;
    int decimals;
    double expected;
  } cases[] = {
      {"2.5", 2.5, 0, 3.0},
      {"-2.5", -2.5, 0, -3.0},
      {"12.25 differs from the text form", 12.25, 1, 12.3},
      {"0.125", 0.125, 2, 0.13},
      {"-0.05 scales to -0.5", -0.05, 1, -0.1},
      {"1.005 scales below the half", 1.005, 2, 1.0},
      {"2.675 scales to 267.5 exactly", 2.675, 2, 2.68},
      {"66.66666", 200.0 / 3.0, 1, 66.7},
      {"0.0004", 0.0004, 3, 0.0},
      {"tens", 1250.0, -2, 1300.0},
      {"scaled overflow keeps the value", 1e307, 3, 1e307},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_away(c.input, c.decimals), c.expected) << c.name;
  }
  // Equality cannot tell -0.0 from 0.0 and fails for NaN against itself, so these two need their
  // own checks.
  EXPECT_TRUE(std::signbit(round_half_away(-0.4, 0)));
  EXPECT_TRUE(std::isnan(round_half_away(kNaN, 2)));
  EXPECT_EQ(round_half_away(-kInf, 2), -kInf);
}

// Width counts characters: "≥" takes three bytes in UTF-8 but one column here, so a width of 3
// still adds two blanks. Width is a minimum, and longer text is not cut.
TEST(Align, CountsCharactersNotBytes) {
  const struct {
    const char* name;
    std::string got;
    std::string expected;
  } cases[] = {
      {"left ascii", align_left("ab", 5), "ab   "},
      {"right ascii", align_right("ab", 5), "   ab"},
      {"left ≥", align_left("≥", 3), "≥  "},
      {"right —", align_right("—", 4), "   —"},
      {"right ≥ 70", align_right("≥ 70", 6), "  ≥ 70"},
      {"exact width", align_left("a—b", 3), "a—b"},
      {"longer never cut", align_right("abcdef", 3), "abcdef"},
      {"empty", align_left("", 2), "  "},
      {"zero width", align_right("x", 0), "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected) << c.name;
  }
}

// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 100000000 ns gives .100, but
// 123456700 ns needs all nine. Nanoseconds of a second or more carry over, here from 29 February
// into March. Years outside 0 to 9999 get an explicit sign.
TEST(FormatRfc3339, UtcWithOffsetAndShortestFraction) {
  const struct {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string expected;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1740820502, 0, "2025-03-01T09:15:02+00:00"},
      {1740820502, 123000000, "2025-03-01T09:15:02.123+00:00"},
      {1740820502, 100000000, "2025-03-01T09:15:02.100+00:00"},
      {1740820502, 123456000, "2025-03-01T09:15:02.123456+00:00"},
      {1740820502, 1000, "2025-03-01T09:15:02.000001+00:00"},
      {1740820502, 123456700, "2025-03-01T09:15:02.123456700+00:00"},
      {1740820502, 1, "2025-03-01T09:15:02.000000001+00:00"},
      {1709251199, 0, "2024-02-29T23:59:59+00:00"},
      {951825600, 0, "2000-02-29T12:00:00+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {1709251199, 1500000000, "2024-03-01T00:00:00.500+00:00"},  // nanos carry
      {253402300799, 999000000, "9999-12-31T23:59:59.999+00:00"},
      {-62167219200, 0, "0000-01-01T00:00:00+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
      {-62198755200, 0, "-0001-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.seconds, c.nanos), c.expected) << "case " << c.expected;
  }
}

TEST(FormatRfc3339, TimePointOverload) {
  using namespace std::chrono;
  const sys_time<nanoseconds> t{seconds{1740820502} + nanoseconds{123456700}};
  EXPECT_EQ(format_rfc3339_utc(t), "2025-03-01T09:15:02.123456700+00:00");
  // Times before the epoch must round down to whole seconds: -1 ns is second -1 plus 999999999 ns.
  // Truncating towards zero would leave a negative fraction.
  EXPECT_EQ(format_rfc3339_utc(sys_time<nanoseconds>{nanoseconds{-1}}),
            "1969-12-31T23:59:59.999999999+00:00");
  // Coarser time points are accepted too; 1500 microseconds need six digits, as three would drop
  // the 500.
  const sys_time<microseconds> micro{microseconds{1500}};
  EXPECT_EQ(format_rfc3339_utc(micro), "1970-01-01T00:00:00.001500+00:00");
  EXPECT_EQ(format_rfc3339_utc(sys_days{2024y / February / 29}), "2024-02-29T00:00:00+00:00");
}

}  // namespace
}  // namespace kf::text
