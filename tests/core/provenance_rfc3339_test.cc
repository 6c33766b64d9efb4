// The strict RFC 3339 date-time reader.
#include <gtest/gtest.h>

#include "core/provenance/rfc3339.h"

namespace kf {
namespace {

// Pins parse_rfc3339 with two tables: accepted texts with their parsed fields, and refused texts
// with the exact reason. The last two expected fields are nanoseconds and the offset in minutes,
// so -05:30 gives -330 and +23:59 gives 1439. Fraction digits past the ninth are cut off, and
// second 60 is accepted while 61 is out of range.
TEST(Rfc3339, AcceptsTheGrammar) {
  struct Case {
    std::string_view text;
    Rfc3339DateTime expected;
  } cases[] = {
      {"2024-05-01T12:00:00Z", {2024, 5, 1, 12, 0, 0, 0, 0}},
      {"2024-05-01t12:00:00z", {2024, 5, 1, 12, 0, 0, 0, 0}},
      {"2024-05-01T12:00:00.250+00:00", {2024, 5, 1, 12, 0, 0, 250'000'000, 0}},
      {"2024-02-29T23:59:60.123456789123-05:30", {2024, 2, 29, 23, 59, 60, 123'456'789, -330}},
      {"0000-01-01T00:00:00+23:59", {0, 1, 1, 0, 0, 0, 0, 1439}},
      {"2000-02-29T00:00:00-00:00", {2000, 2, 29, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

TEST(Rfc3339, RefusesWithItsReason) {
  constexpr std::string_view kShort = "premature end of input";
  constexpr std::string_view kInvalid = "input contains invalid characters";
  constexpr std::string_view kRange = "input is out of range";
  constexpr std::string_view kTrailing = "trailing input";
  // The reason depends on where reading stops. "+01" runs out of input, "+0100" has a digit where
  // the colon belongs, and "+01:00:00" is a complete date-time with text left over. Day limits
  // follow the month and leap year: 1900 has no 29 February, while 2000, accepted above, has one.
  struct Case {
    std::string_view text, reason;
  } cases[] = {
      {"", kShort},
      {"2024-05-01", kShort},
      {"2024-05-01T12:00", kShort},
      {"2024-05-01T12:00:00", kShort},
      {"2024-05-01T12:00:00.", kShort},
      {"2024-05-01T12:00:00+01", kShort},
      {"2024-5-01T12:00:00Z", kInvalid},
      {"2024-05-01 12:00:00Z", kInvalid},
      {"2024-05-01T12:00:00.Z", kInvalid},
      {"2024-05-01T12:00:00+0100", kInvalid},
      {"2024-05-01T12:00:00UTC", kInvalid},
      {"yesterday", kInvalid},
      {"2024-13-01T00:00:00Z", kRange},
      {"2024-00-01T00:00:00Z", kRange},
      {"2024-04-31T00:00:00Z", kRange},
      {"2023-02-29T00:00:00Z", kRange},
      {"1900-02-29T00:00:00Z", kRange},
      {"2024-05-01T24:00:00Z", kRange},
      {"2024-05-01T12:60:00Z", kRange},
      {"2024-05-01T12:00:61Z", kRange},
      {"2024-05-01T12:00:00+24:00", kRange},
      {"2024-05-01T12:00:00Z ", kTrailing},
      {"2024-05-01T12:00:00+01:00:00", kTrailing},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.reason) << c.text;
  }
}

}  // namespace
}  // namespace kf
