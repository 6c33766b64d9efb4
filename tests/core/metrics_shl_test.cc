/*
 * Checks compute_shl, which splits step texts into sentences and reports the share that is flagged
 * for stock openings or piled-up hedging.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/metrics/shl.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::trace_of_texts;

// Blank pieces are not sentences, yet each full stop splits, so e.g. 3.5 counts as four. Openers
// match after leading blanks, and Sure needs its comma. Hedging takes two different words: might
// three times is not flagged, but almighty with couldn't is, because parts of words match.
TEST(Shl, SentencesAndFlags) {
  const struct {
    const char* content;
    std::uint64_t flagged, total;
  } cases[] = {
      {"", 0, 0},
      {" . ! ?\n", 0, 0},
      {"Sure, I can do that.", 1, 1},
      {"Sure I can.", 0, 1},
      {"Well, let me check", 0, 1},
      {"  \tLet me check", 1, 1},
      {"It might work, but it could fail", 1, 1},
      {"Might might might", 0, 1},
      {"The almighty couldn't", 1, 1},
      {"Let me look. Certainly! Done?", 2, 3},
      {"Of course it might, perhaps", 1, 1},
      {"e.g. 3.5", 0, 4},
      {"I THINK IT SEEMS fine", 1, 1},
  };
  for (const auto& c : cases) {
    const auto result = compute_shl(trace_of_texts({c.content}));
    EXPECT_EQ(result.flagged_sentences, c.flagged) << c.content;
    EXPECT_EQ(result.total_sentences, c.total) << c.content;
  }
}

TEST(Shl, ScoreAndPass) {
  const auto empty = compute_shl(trace_of_texts({}));
  EXPECT_EQ(empty.score, 0.0);
  EXPECT_TRUE(empty.pass);
  EXPECT_EQ(empty.target, 0.2);

  // One of five is exactly the target, which does not pass.
  const auto one_in_five = compute_shl(trace_of_texts({"Certainly. a. b", "c! d"}));
  EXPECT_EQ(one_in_five.total_sentences, 5u);
  EXPECT_DOUBLE_EQ(one_in_five.score, 0.2);
  EXPECT_FALSE(one_in_five.pass);

  const auto one_in_six = compute_shl(trace_of_texts({"Certainly. a. b", "c! d? e"}));
  EXPECT_DOUBLE_EQ(one_in_six.score, 1.0 / 6.0);
  EXPECT_TRUE(one_in_six.pass);
}

}  // namespace
}  // namespace kf
