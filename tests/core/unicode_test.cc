/*
 * Checks the UTF-8 and white space helpers with tables of short inputs, mostly written as escaped
 * bytes so that ill-formed sequences can be spelled exactly. Decoding, counting and cutting agree
 * on one rule: a byte that starts no valid sequence counts as one scalar, and reading resumes at
 * the next byte. Splitting and trimming look at decoded scalars, so a stray byte is never taken
 * for a space. Lossy conversion differs: it replaces a whole truncated sequence with a single
 * U+FFFD.
 */
#include "core/text/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kf::text {
namespace {

TEST(Utf8, Validation) {
  // Valid and invalid inputs sit on both sides of each limit: ED 9F BF is U+D7FF and passes, ED A0
  // 80 would be the surrogate U+D800 and fails; F4 8F BF BF is the last code point and F4 90 lies
  // beyond it. The NUL case needs an explicit length, or the view would end at the NUL.
  const struct {
    const char* name;
    std::string_view input;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii with NUL", std::string_view("a\0b", 3), true},
      {"two and three bytes", "\xC2\x80 \xE2\x89\xA5 \xE2\x80\x94", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
      {"highest U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF byte", "\xFF", false},
      {"stray continuation", "a\x80", false},
      {"truncated three bytes", "\xE2\x89", false},
      {"truncated four bytes at end", "ok\xF0\x9F\x98", false},
      {"truncated then ascii", "\xE2\x89x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.name;
  }
}

TEST(Utf8, NextScalarDecodesAndSkipsOneInvalidByte) {
  // The literal is split before "B" because B is a hex digit and would otherwise be read as part
  // of the escape \x89. Other literals in these tests are split for the same reason.
  const std::string_view s =
      "A\xE2\x89\xA5\xF0\x9F\x98\x80\xE2\x89"
      "B";
  std::size_t pos = 0;
  char32_t c = 0;
  // Three scalars of 1, 3 and 4 bytes bring the position to 8. The truncated E2 89 then takes two
  // failed steps of one byte each, both giving U+FFFD, before B is read normally.
  const struct {
    bool ok;
    char32_t value;
    std::size_t pos_after;
  } steps[] = {{true, U'A', 1},       {true, U'\u2265', 4},   {true, U'\U0001F600', 8},
               {false, U'\uFFFD', 9}, {false, U'\uFFFD', 10}, {true, U'B', 11}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(next_scalar(s, pos, c), steps[i].ok) << "step " << i;
    EXPECT_EQ(c, steps[i].value) << "step " << i;
    EXPECT_EQ(pos, steps[i].pos_after) << "step " << i;
  }
  // At the end the result is false as well, but the position does not move. A caller has to
  // compare the position with the size to tell the end from an ill-formed byte.
  EXPECT_FALSE(next_scalar(s, pos, c));
  EXPECT_EQ(pos, s.size());
}

TEST(Utf8, CountAndCut) {
  // The limit counts scalars, not bytes: cutting "a≥—b" to 2 keeps four bytes, one for the letter
  // and three for the sign. In ill-formed input each bad byte uses up one place, so a cut may fall
  // between two of them.
  const struct {
    const char* name;
    std::string_view input;
    std::size_t count;
    std::size_t cut_n;
    std::string_view cut;
  } cases[] = {
      {"empty", "", 0, 3, ""},
      {"ascii", "abc", 3, 2, "ab"},
      {"cut zero", "abc", 3, 0, ""},
      {"cut beyond end", "abc", 3, 10, "abc"},
      {"symbols",
       "a\xE2\x89\xA5\xE2\x80\x94"
       "b",
       4, 2, "a\xE2\x89\xA5"},
      {"emoji kept whole", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, 1, "\xF0\x9F\x98\x80"},
      {"truncated bytes count one each",
       "\xE2\x89"
       "A",
       3, 1, "\xE2"},
      {"surrogate bytes count one each", "\xED\xA0\x80", 3, 2, "\xED\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_scalars(c.input), c.count) << c.name;
    EXPECT_EQ(cut_scalars(c.input, c.cut_n), c.cut) << c.name;
  }
}

TEST(WhiteSpace, ExactlyTheWhiteSpaceProperty) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The cast makes a failure print the code point as a hex number.
  for (char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << std::hex << unsigned(c);
  // Look-alikes that are not white space: information separators, zero-width
  // characters, the Mongolian vowel separator, the byte-order mark.
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84, 0xA1,
                             0x180E, 0x1FFF, 0x200B, 0x200D, 0x2060, 0xFEFF, U'a'};
  for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << std::hex << unsigned(c);
}

TEST(WhiteSpace, SplitWords) {
  using Words = std::vector<std::string_view>;
  // A no-break space separates words only in its encoded form C2 A0. The byte A0 alone is
  // ill-formed and stays inside its word, so a search for space bytes would not do.
  const struct {
    const char* name;
    std::string_view input;
    Words expected;
  } cases[] = {
      {"empty", "", {}},
      {"only spaces", " \t\n\xE3\x80\x80", {}},
      {"one word", "one", {"one"}},
      {"runs and ends", "  a  b\t\nc  ", {"a", "b", "c"}},
      {"no-break space",
       "a\xC2\xA0"
       "b",
       {"a", "b"}},
      {"ideographic space run", "\xE3\x80\x80x\xE3\x80\x80\xE3\x80\x80y", {"x", "y"}},
      {"next line U+0085", "x\xC2\x85y", {"x", "y"}},
      {"zero-width space joins", "x\xE2\x80\x8By", {"x\xE2\x80\x8By"}},
      {"lone A0 byte is no space",
       "a\xA0"
       "b",
       {"a\xA0"
        "b"}},
      {"multibyte words", "\xE2\x89\xA5 70 \xE2\x80\x94", {"\xE2\x89\xA5", "70", "\xE2\x80\x94"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_words(c.input), c.expected) << c.name;
  }
}

TEST(WhiteSpace, Trim) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 hi there\xC2\xA0\n"), "hi there");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space("x"), "x");
  // The stray byte is kept and only the real space after it is removed.
  EXPECT_EQ(trim_white_space("\x80 "), "\x80");
}

TEST(OutsideText, LossyUtf8AndEscapedControls) {
  // Both functions are run on the same input and do not build on each other: lossy conversion
  // leaves controls alone, and escaping leaves ill-formed bytes alone. Escaping also covers
  // U+009B, encoded as C2 9B. A backslash is not doubled, so escaped text cannot always be turned
  // back into the original.
  struct Case {
    std::string in, lossy, escaped;
  } cases[] = {
      {"plain/name.json", "plain/name.json", "plain/name.json"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff.json", "bad\xEF\xBF\xBD.json", "bad\xff.json"},
      // A truncated sequence is one ill-formed subpart: one replacement.
      {"\xe2\x82", "\xEF\xBF\xBD", "\xe2\x82"},
      {"a\nb\tc\rd", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {std::string("\x1b[31m\x00\x7f", 7), std::string("\x1b[31m\x00\x7f", 7),
       "\\x1b[31m\\x00\\x7f"},
      {"csi\xc2\x9b", "csi\xc2\x9b", "csi\\u{9b}"},
      {"back\\slash", "back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
    EXPECT_EQ(escape_controls(c.in), c.escaped) << c.in;
  }
}

}  // namespace
}  // namespace kf::text
