#include "core/text/case_map.h"

#include <gtest/gtest.h>

#include <string>

namespace kf::text {
namespace {

TEST(LowerCase, FullUnicodeMapping) {
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"ascii", "Hello, WORLD 42", "hello, world 42"},
      {"latin", "ÄRGER Über", "ärger über"},
      {"final sigma", "ΟΔΟΣ ΟΔΟΣ.", "οδος οδος."},
      {"one character becomes two", "İ", "i\xCC\x87"},
      {"title-case digraph", "ǅ", "ǆ"},
      {"already lower, sharp s kept", "straße", "straße"},
      {"cyrillic next to ascii", "Мир OK", "мир ok"},
      {"invalid bytes copied",
       "A\xFF"
       "B\xE2\x89"
       "Ä",
       "a\xFF"
       "b\xE2\x89"
       "ä"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.input), c.expected) << c.name;
  EXPECT_EQ(ascii_lower_case("ÄBC"), "Äbc");
}

// The lowering goes eight bytes at a time: every byte value, at every offset
// within a word and in the tail, changes only from A to Z.
TEST(LowerCase, AsciiLoweringOfEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (std::size_t shift = 0; shift < 9; ++shift) {
    const std::string input = std::string(shift, 'Q') + all + all.substr(0, shift);
    std::string expected = input;
    for (char& ch : expected) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    EXPECT_EQ(ascii_lower_case(input), expected) << shift;
    std::string reused = "left over";
    ascii_lower_case_into(input, reused);
    EXPECT_EQ(reused, expected) << shift;
  }
  // Longer than the string's own room but less than twice it: the text's
  // length, not the grown capacity.
  std::string out;
  ascii_lower_case_into("Sure, I can do THAT.", out);
  EXPECT_EQ(out, "sure, i can do that.");
}

TEST(CharacterClasses, AlphabeticAndNumeric) {
  const struct {
    char32_t c;
    bool alphabetic, numeric;
  } cases[] = {
      {U'a', true, false},       {U'Z', true, false},      {U'_', false, false},
      {U'7', false, true},       {U' ', false, false},     {U'é', true, false},
      {U'ж', true, false},       {U'\u0345', true, false},  // combining mark with Alphabetic
      {U'\u0663', false, true},                             // Arabic-Indic digit three (Nd)
      {U'\u2160', true, true},   // Roman numeral one (Nl, also Alphabetic)
      {U'\u00BD', false, true},  // one half (No)
      {U'\u00B2', false, true},  // superscript two (No)
      {U'\uFFFD', false, false}, {U'-', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_numeric(c.c), c.numeric) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric)
        << std::hex << static_cast<unsigned>(c.c);
  }
}

}  // namespace
}  // namespace kf::text
