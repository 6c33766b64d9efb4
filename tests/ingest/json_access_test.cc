// Helpers shared by the readers: the fast white-space trim agrees with the
// Unicode helper on every mix of blanks, text and broken UTF-8, and the
// count texts accept exactly an optional "+" and digits within 64 bits.
#include "ingest/json_access.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/text/unicode.h"

namespace kf {
namespace {

TEST(JsonAccess, TrimAgreesWithTheUnicodeTrim) {
  // Every White_Space character, some that are not, and broken sequences
  // that end like a blank (continuation bytes of U+2028 without their lead).
  const std::string fragments[] = {
      " ",
      "\t",
      "\n",
      "\r",
      "\x0B",
      "\x0C",
      "\xC2\x85",
      "\xC2\xA0",
      "\xE1\x9A\x80",
      "\xE2\x80\x80",
      "\xE2\x80\x8A",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xE2\x80\xAF",
      "\xE2\x81\x9F",
      "\xE3\x80\x80",
      "a",
      "\xE2\x80\x8B",
      "\xE2\x80\x8B",
      "\x80\xA8",
      "\xE2\x80",
      "\xF0\x9F\x98\x80",
      "\xFF",
      "\xC2",
      "\xEF\xBB\xBF",
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) s += fragments[rng() % std::size(fragments)];
    EXPECT_EQ(ingest::trim_space(s), text::trim_white_space(s)) << testing::PrintToString(s);
  }
}

TEST(JsonAccess, CountTexts) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) EXPECT_EQ(ingest::parse_count_text(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace kf
