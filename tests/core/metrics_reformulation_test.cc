/*
 * Tests the detection of steps that open by restating their own input. Text is reduced to
 * lower-case words and then to a set of neighbouring word pairs, and the pairs of the first
 * sentence are compared with those of the input context. Detections carry a ratio and a step id,
 * which the flagging function uses to mark steps. The tests follow that path from words to pairs,
 * single steps, whole traces and finally flags.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/metrics/reformulation.h"

namespace kf {
namespace {

TraceStep reformulation_step_of(std::uint32_t id, std::string content,
                                std::optional<std::string> input) {
  TraceStep s;
  s.id = id;
  s.step_type = StepType::Reasoning;
  s.content = std::move(content);
  s.input_context = std::move(input);
  return s;
}

// Characters other than letters are cut from both ends of a word but kept inside it, so (x86)
// becomes x while don't and a.b.c survive. Words without a letter vanish. Unicode spaces separate
// words too.
TEST(Reformulation, LetterWords) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"Don't (x86) 42 Hello,", {"don't", "x", "hello"}},
      {"  ÉCOLE\u00a0NORMALE\u3000", {"école", "normale"}},
      {"-- ... 123", {}},
      {"", {}},
      {"a.b.c", {"a.b.c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(letter_words(c.text), c.words) << c.text;
}

// Fewer than two words give no pair, and numbers do not count as words. The six-word phrase has
// five pairs but only four distinct ones, as to be occurs twice.
TEST(Reformulation, WordBigramSet) {
  EXPECT_TRUE(word_bigram_set("one").empty());
  EXPECT_TRUE(word_bigram_set("42 one 7").empty());
  EXPECT_EQ(word_bigram_set("to be or not to be"),
            (WordBigramSet{{"to", "be"}, {"be", "or"}, {"or", "not"}, {"not", "to"}}));
  WordBigramSet set{{"x", "y"}};
  // Inserting adds to what the set already holds, so x y must still be there afterwards.
  insert_word_bigrams({"a", "b", "c"}, set);
  EXPECT_EQ(set, (WordBigramSet{{"x", "y"}, {"a", "b"}, {"b", "c"}}));
}

// The ratio is shared pairs over all distinct pairs, and 0.7 is enough. Eight of eleven words
// share 7 of 10 pairs, exactly 0.7. Adding for me to the request leaves 4 of 6, about 0.67, and
// nothing is found; the longer preamble gives 4 of 8. Only the first sentence counts, so if it is
// blank the rest is not searched.
TEST(Reformulation, OfStep) {
  const std::string report = "Summarise the quarterly sales report";
  const std::string eleven = "aa bb cc dd ee ff gg hh ii jj kk";
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> input;
    std::optional<double> ratio;
  } cases[] = {
      {"restated request with a preamble",
       "You asked me to summarise the quarterly sales report. Here it is.",
       report,
       {}},
      {"four of six is not enough", "Summarise the quarterly sales report for me", report, {}},
      {"verbatim first sentence", "Summarise the quarterly sales report. Revenue rose.", report,
       1.0},
      {"case and punctuation do not matter", "Summarise, THE quarterly sales report! Done",
       "summarise the quarterly sales report", 1.0},
      {"no sentence end: whole content", "summarise the quarterly sales report", report, 1.0},
      {"question mark ends the sentence", "Summarise the quarterly sales report? yes yes yes",
       report, 1.0},
      {"exactly 0.7 counts", "aa bb cc dd ee ff gg hh", eleven, 0.7},
      {"digits are cut from words", "w1 w2 w3", "w4 w5 w6", 1.0},
      {"five of six", "aa bb cc dd ee ff", "aa bb cc dd ee ff gg", 5.0 / 6.0},
      {"no input_context", report, {}, {}},
      {"empty input_context", report, "", {}},
      {"blank input_context", report, " \n\t", {}},
      {"empty first sentence", ". Summarise the quarterly sales report", report, {}},
      {"blank first sentence", "   ! Summarise the quarterly sales report", report, {}},
      {"one word each", "Summarise.", "summarise", {}},
  };
  for (const Case& c : cases) {
    const auto found = reformulation_of_step(reformulation_step_of(4, c.content, c.input));
    if (!c.ratio) {
      EXPECT_FALSE(found) << c.name;
      // Nothing was detected, as expected, so there is no value to read below.
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->first, *c.ratio) << c.name;
    EXPECT_EQ(found->second, 4u) << c.name;
  }
}

// Results follow the trace, not the ids or the ratios: id 3 comes before id 2. Id 1 shares no pair
// with its input and is left out.
TEST(Reformulation, DetectInTraceOrder) {
  const std::vector<TraceStep> steps = {
      reformulation_step_of(3, "alpha beta gamma", "alpha beta gamma"),
      reformulation_step_of(1, "nothing to see here", "alpha beta gamma"),
      reformulation_step_of(2, "one two three four five six", "one two three four five six seven"),
  };
  const auto found = detect_reformulations(steps);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Reformulation{1.0, 3}));
  EXPECT_EQ(found[1], (Reformulation{5.0 / 6.0, 2}));
}

// The first detection for an id wins: id 2 shows 83% from 5/6, and its later 0.7 is ignored. Id 9
// matches no step and has no effect. The 2/3 entry is still written, as 67%, so flagging does not
// apply the 0.7 limit again.
TEST(Reformulation, FlagDetails) {
  std::vector<TraceStep> steps = {
      reformulation_step_of(1, "a", {}), reformulation_step_of(2, "b", {}),
      reformulation_step_of(3, "c", {}), reformulation_step_of(2, "d", {}),
      reformulation_step_of(4, "e", {}),
  };
  steps[2].flags.push_back(StepFlag::Reformulation);
  steps[2].flag_details.push_back("earlier");
  const std::vector<Reformulation> detections = {
      {5.0 / 6.0, 2}, {0.7, 2}, {1.0, 3}, {2.0 / 3.0, 4}, {0.8, 9}};
  apply_reformulation_flags(steps, detections);
  struct Expect {
    std::size_t position;
    std::vector<std::string> details;
  } expected[] = {
      {0, {}},
      {1, {"reformulates input context (83% bigram overlap)"}},
      {2, {"earlier"}},                                          // already flagged
      {3, {"reformulates input context (83% bigram overlap)"}},  // every step with the id
      {4, {"reformulates input context (67% bigram overlap)"}},
  };
  for (const Expect& e : expected) {
    EXPECT_EQ(steps[e.position].flag_details, e.details) << e.position;
    // Flags and details grow in step here, one detail for each flag.
    EXPECT_EQ(steps[e.position].flags.size(), e.details.size()) << e.position;
  }
  // A second pass adds nothing.
  const std::vector<TraceStep> before = steps;
  apply_reformulation_flags(steps, detections);
  EXPECT_EQ(steps, before);
}

}  // namespace
}  // namespace kf
