/*
 * Tests compute_ccr, which rates how much of a step's text could be cut. It takes three measures
 * of the text, the share of words removed by word lists, the excess compressibility under gzip and
 * the repetition of word windows, and uses the largest as the step's ratio. The word-list helpers
 * and the gzip length functions are tested alone first, then the measures per step and the score
 * of a trace. Generated texts compare the streamed length and the quick lower bound with the
 * length of the whole compressed text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/metrics/ccr.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::trace_of_texts;

// Exactly one blank between words and none at the ends; n = 0 gives an empty string.
std::string repeat_words(std::string_view word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

// A sentence ends at . ! or ? only if white space follows, so "a.b" stays whole. Opening phrases
// such as "Let me" drop their entire sentence, while filler words are cut one by one. Punctuation
// after a cut word can survive, which is how "work, probably." becomes "work,.".
TEST(Ccr, CompressStepText) {
  const struct {
    std::string_view text, expected;
  } cases[] = {
      {"I will now run the tests. The tests really pass.", "tests pass."},
      {"Let me check. Sure, here it is. Done", "Done"},
      {"Let me check. Certainly.", ""},
      {"The very. Result", "Result"},
      {"First!Second?Third", "First!Second?Third"},
      {"a.b", "a.b"},
      {"It might perhaps work, probably. 42 (the) x", "It work,. 42 x"},
      {"  Of course. kept", "kept"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(compress_step_text(c.text), c.expected) << c.text;
}

// The opening phrase must stand at the very start, after blanks at most, and its comma is part of
// it: "SURE, why not" matches, "Sure why not" does not. Words are compared without case and outer
// punctuation.
TEST(Ccr, WordPredicates) {
  EXPECT_TRUE(is_preamble_sentence("  SURE, why not"));
  EXPECT_FALSE(is_preamble_sentence("Sure why not"));
  EXPECT_FALSE(is_preamble_sentence("well, let me"));
  EXPECT_FALSE(is_content_word("(The)"));
  EXPECT_FALSE(is_content_word("Basically,"));
  EXPECT_FALSE(is_content_word("Seemingly"));
  EXPECT_TRUE(is_content_word("think"));  // "i think" needs two words
  EXPECT_TRUE(is_content_word("---"));
}

TEST(Ccr, GzipStreamLength) {
  // An empty input is a header, an empty final block and the trailer.
  EXPECT_EQ(gzip_stream_length(""), std::optional<std::size_t>(20));
  const auto length = gzip_stream_length(std::string(10000, 'x'));
  ASSERT_TRUE(length.has_value());
  // A gzip header takes 10 bytes and the trailer 8, so any compressed data has to bring the length
  // above 18.
  EXPECT_GT(*length, 18u);
  EXPECT_LT(*length, 100u);
}

TEST(Ccr, GzipStreamLengthOfPiecesIsThatOfTheirJoin) {
  // Pieces of every size, some longer than the encoder's input buffer, of
  // text that both repeats and varies: fed one by one they give the length
  // of their concatenation compressed whole.
  std::vector<std::string> pieces;
  std::string joined;
  unsigned seed = 7;
  for (int k = 0; k < 400; ++k) {
    seed = seed * 1103515245u + 12345u;
    // Five of the 400 pieces, at k = 0, 97, 194, 291 and 388, have 70000 bytes or more; the others
    // have 0 to 299, so empty pieces may occur.
    const std::size_t size = k % 97 == 0 ? 70000 + seed % 5000 : seed % 300;
    std::string piece;
    for (std::size_t i = 0; i < size; ++i) {
      // The index runs over the seven characters of the literal. Within a piece the pattern
      // repeats every 13 bytes, and the new seed changes it from piece to piece.
      piece.push_back(static_cast<char>("abc de\n"[(seed >> (i % 13)) % 7]));
    }
    // Has to come before the move below, which leaves piece without a dependable value.
    joined += piece;
    pieces.push_back(std::move(piece));
  }
  GzipStreamLength streamed;
  for (const std::string& piece : pieces) streamed.add(piece);
  EXPECT_EQ(streamed.finish(), gzip_stream_length(joined));
  GzipStreamLength none;
  EXPECT_EQ(none.finish(), gzip_stream_length(""));
}

// Texts of every kind the excess meets: prose, prose with repeats, runs of
// a few letters, random bytes (some not UTF-8), lengths around the
// measure's and the floor's limits.
std::vector<std::string> varied_texts() {
  std::vector<std::string> texts;
  unsigned seed = 11;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  const std::string prose =
      "Step 12: the test for case 40 still fails in module 7. Consider whether the fixture or "
      "the parser is at fault, then decide which file to inspect next. ";
  // 127, 128 and 129 lie around the size at which the gzip excess starts to count.
  for (const std::size_t size :
       {127u, 128u, 129u, 200u, 1000u, 4096u, 15999u, 16000u, 16001u, 20000u}) {
    for (int kind = 0; kind < 5; ++kind) {
      std::string t;
      while (t.size() < size) {
        const unsigned r = next();
        switch (kind) {
          case 0:
            // A slice of 20 to 79 bytes from one of the first 60 positions, so phrases recur but
            // are cut differently each time.
            t += prose.substr(r % 60, 20 + (r >> 8) % 60);
            break;
          case 1:
            t += prose;
            break;
          case 2:
            t.push_back("ab "[(r >> 16) % 3]);
            break;
          case 3:
            t.push_back(static_cast<char>(r >> 16));
            break;
          default:
            t.push_back(static_cast<char>('!' + (r >> 16) % 90));
            break;
        }
      }
      // The prose kinds overshoot, and the limits are tested to the byte, so each text is cut to
      // its exact size.
      t.resize(size);
      texts.push_back(std::move(t));
    }
  }
  return texts;
}

// The bound must not exceed the real length: a floor that is too high could turn a true excess
// into 0. For empty text it is 18, header and trailer, against a real length of 20.
TEST(Ccr, GzipFloorIsAtMostTheLength) {
  for (const std::string& text : varied_texts()) {
    const std::optional<double> floor = gzip_stream_length_floor(text);
    if (text.size() > kGzipFloorMostBytes) {
      EXPECT_FALSE(floor.has_value()) << text.size();
      continue;
    }
    ASSERT_TRUE(floor.has_value()) << text.size();
    EXPECT_LE(*floor, static_cast<double>(*gzip_stream_length(text))) << text.size();
  }
  EXPECT_EQ(gzip_stream_length_floor(""), std::optional<double>(18.0));
}

TEST(Ccr, GzipExcessIsTheEncodersWhetherOrNotTheFloorDecides) {
  for (const std::string& text : varied_texts()) {
    const double length = static_cast<double>(*gzip_stream_length(text));
    const double expected =
        text.size() < kCcrGzipMinBytes
            ? 0.0
            : std::clamp(kCcrGzipBaseline - length / static_cast<double>(text.size()), 0.0, 1.0);
    const CcrStepResult r = compute_ccr(trace_of_texts({text}, 1)).step_results[0];
    EXPECT_EQ(r.gzip_excess, expected) << text.size();
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign is checked separately.
    EXPECT_FALSE(std::signbit(r.gzip_excess)) << text.size();
  }
}

// Eleven equal words form 11 - 3 = 8 windows of four, one distinct and 7 repeated, which gives 7/8
// = 0.875; ten words are too few to be measured. "Hello," and "hello" differ by the comma, so
// those windows do not match. A run of z without blanks is one token.
TEST(Ccr, StepMeasures) {
  const std::string repetitive(127, 'z');
  const struct {
    const char* name;
    std::string content;
    std::uint32_t original, compressed;
    double wordlist, ngram;
    bool gzip_positive;
  } cases[] = {
      {"empty", "", 0, 0, 0.0, 0.0, false},
      {"127 bytes get no gzip excess", repetitive, 1, 1, 0.0, 0.0, false},
      {"128 bytes do", repetitive + "z", 1, 1, 0.0, 0.0, true},
      {"10 equal words", repeat_words("go", 10), 10, 10, 0.0, 0.0, false},
      {"11 equal words", repeat_words("go", 11), 11, 11, 0.0, 0.875, false},
      {"windows lower-cased, punctuation kept", "Hello, world is here hello world is here x y z",
       11, 11, 0.0, 0.0, false},
      {"word-list cut", "Let me check. Sure, here it is. Done", 8, 1, 7.0 / 8.0, 0.0, false},
  };
  for (const auto& c : cases) {
    const auto result = compute_ccr(trace_of_texts({c.content}, 1));
    ASSERT_EQ(result.step_results.size(), 1u) << c.name;
    const CcrStepResult& r = result.step_results[0];
    EXPECT_EQ(r.step_id, 1u) << c.name;
    EXPECT_EQ(r.original_tokens, c.original) << c.name;
    EXPECT_EQ(r.compressed_tokens, c.compressed) << c.name;
    EXPECT_DOUBLE_EQ(r.wordlist_ratio, c.wordlist) << c.name;
    EXPECT_DOUBLE_EQ(r.ngram_repetition, c.ngram) << c.name;
    EXPECT_EQ(r.gzip_excess > 0.0, c.gzip_positive) << c.name;
    EXPECT_LT(r.gzip_excess, 0.45) << c.name;
    EXPECT_EQ(r.ratio, std::max({r.wordlist_ratio, r.gzip_excess, r.ngram_repetition})) << c.name;
  }
}

// With 90 characters about equally likely, each byte carries some 6.5 of 8 bits, so gzip can save
// little, and its header and trailer add to the length.
TEST(Ccr, IncompressibleTextHasNoGzipExcess) {
  std::string noisy;
  std::uint32_t x = 12345;
  for (int i = 0; i < 400; ++i) {
    x = x * 1103515245u + 12345u;
    noisy.push_back(static_cast<char>('!' + (x >> 16) % 90));
  }
  EXPECT_EQ(compute_ccr(trace_of_texts({noisy}, 1)).step_results[0].gzip_excess, 0.0);
}

// A low score is good here. Traces without any words score 0 and pass. The filler texts are too
// short for the gzip and window measures, so the word lists alone decide: 3 of 3 + 7 words cut is
// 0.3, and 2 of 2 + 8 is 0.2.
TEST(Ccr, TraceScore) {
  const auto empty = compute_ccr(trace_of_texts({}, 1));
  EXPECT_EQ(empty.score, 0.0);
  EXPECT_TRUE(empty.pass);
  EXPECT_EQ(empty.target, 0.3);
  const auto blank = compute_ccr(trace_of_texts({"", " \n"}, 1));
  EXPECT_EQ(blank.score, 0.0);
  EXPECT_EQ(blank.total_cuttable_tokens, 0u);
  EXPECT_TRUE(blank.pass);

  // 3 of 10 words cut: exactly the target, which does not pass.
  const auto at_target = compute_ccr(trace_of_texts({"the very just", "w1 w2 w3 w4 w5 w6 w7"}, 1));
  EXPECT_EQ(at_target.total_cuttable_tokens, 3u);
  EXPECT_DOUBLE_EQ(at_target.score, 0.3);
  EXPECT_FALSE(at_target.pass);
  const auto below = compute_ccr(trace_of_texts({"the very", "w1 w2 w3 w4 w5 w6 w7 w8"}, 1));
  EXPECT_DOUBLE_EQ(below.score, 0.2);
  EXPECT_TRUE(below.pass);
}

}  // namespace
}  // namespace kf
