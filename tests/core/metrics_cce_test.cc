/*
 * Tests compute_cce, which measures how much of each step's input repeats the words of the steps
 * before it, along with its helpers and the flags written back to the steps. Repetition is counted
 * in runs of four words over all earlier steps read as one stream, with a separate rule for texts
 * under four words. Small hand-worked traces fix the bounds and the token arithmetic. A slow,
 * literal version of the rule then serves as the reference for random traces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/metrics/cce.h"
#include "core/text/unicode.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::trace_of;

TraceStep cce_step(std::uint32_t id, std::string content, std::uint32_t tokens = 10,
                   std::optional<std::string> input_context = std::nullopt) {
  TraceStep s;
  s.id = id;
  s.content = std::move(content);
  s.tokens = tokens;
  s.input_context = std::move(input_context);
  return s;
}

// What counts is whether input_context is set, not whether it has text: the third step yields an
// empty string and not its content.
TEST(CceHelpers, StepTextsPreferInputContextEvenWhenEmpty) {
  const std::vector<TraceStep> steps = {
      cce_step(0, "content"), cce_step(1, "content", 1, "context"), cce_step(2, "content", 1, "")};
  EXPECT_EQ(cce_step_texts(steps), (std::vector<std::string>{"content", "context", ""}));
}

// n words give n - 3 grams, so five words give two and three words give none.
TEST(CceHelpers, Word4Grams) {
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(word_4grams(std::span<const std::string>(five)),
            (std::vector<std::string>{"a b c d", "b c d e"}));
  const std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_TRUE(word_4grams(std::span<const std::string>(three)).empty());
}

// A lone step has nothing before it to repeat, so even 50 tokens leave the score at its best.
TEST(Cce, DegenerateTracesAreBest) {
  for (const Trace& t : {Trace{}, trace_of({cce_step(0, "a b c d e", 50)})}) {
    const CceResult r = compute_cce(t);
    EXPECT_EQ(r.score, 1.0);
    EXPECT_TRUE(r.bloated_steps.empty());
    EXPECT_TRUE(r.pass);
    EXPECT_EQ(r.target, 0.6);
  }
}

// Step 0 yields the grams abcd, bcde and cdef. "b c d e f g" repeats two of its three, which is 67
// percent, and 10 tokens times 2/3 is cut down to 6, not rounded to 7. "a b c d e z1 z2 z3"
// repeats 2 of 5, exactly 0.4, and the bound itself is still allowed.
TEST(Cce, RepeatedShareOfSecondStep) {
  struct Case {
    const char* name;
    std::string second;
    std::optional<ContextBloatStep> bloat;
  } cases[] = {
      {"one of three repeated", "c d e f x y", std::nullopt},
      {"two of three repeated", "b c d e f g", ContextBloatStep{1, 67.0, 6}},
      {"whole text repeated", "a b c d e f", ContextBloatStep{1, 100.0, 10}},
      {"exactly 0.4 is not bloated", "a b c d e z1 z2 z3", std::nullopt},
      {"short step after four words", "a b c", std::nullopt},
  };
  for (const Case& c : cases) {
    const CceResult r = compute_cce(trace_of({cce_step(0, "a b c d e f"), cce_step(1, c.second)}));
    if (c.bloat) {
      ASSERT_EQ(r.bloated_steps.size(), 1u) << c.name;
      EXPECT_EQ(r.bloated_steps[0], *c.bloat) << c.name;
      EXPECT_EQ(r.duplicate_tokens, c.bloat->duplicate_tokens) << c.name;
    } else {
      EXPECT_TRUE(r.bloated_steps.empty()) << c.name;
      // Repetition at or below the bound costs nothing: one gram of three is repeated in the first
      // case and the score is still 1.0.
      EXPECT_EQ(r.score, 1.0) << c.name;
    }
  }
}

// Step 1 is judged by its context, so all its 30 tokens are duplicates: 1 - 30 / (10 + 30) = 0.25,
// below the target of 0.6.
TEST(Cce, InputContextRepeatingPreviousContent) {
  const CceResult r =
      compute_cce(trace_of({cce_step(0, "w x y z", 10), cce_step(1, "ignored", 30, "w x y z")}));
  ASSERT_EQ(r.bloated_steps.size(), 1u);
  EXPECT_EQ(r.bloated_steps[0], (ContextBloatStep{1, 100.0, 30}));
  EXPECT_EQ(r.total_input_tokens, 40u);
  EXPECT_EQ(r.duplicate_tokens, 30u);
  EXPECT_EQ(r.score, 0.25);
  EXPECT_FALSE(r.pass);
}

TEST(Cce, GramSpanningAStepBoundaryIsSeen) {
  // "c d e f" exists only across the boundary of steps 0 and 1.
  const CceResult r = compute_cce(trace_of({cce_step(0, "a b c d"), cce_step(1, "e f g h"),
                                            cce_step(2, "c d e f"), cce_step(3, "q r s t")}));
  ASSERT_EQ(r.bloated_steps.size(), 1u);
  EXPECT_EQ(r.bloated_steps[0].step_id, 2u);
}

// While the earlier steps hold fewer than four words there are no grams, so a short text is
// compared with the whole earlier text; two empty texts are therefore equal. Once four words
// exist, a text of three words or fewer cannot equal a gram and is not bloated.
TEST(Cce, ShortRunsCompareWithTheTail) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::uint32_t> bloated_ids;
  } cases[] = {
      {"same short text", {"x y", "x y"}, {1}},
      {"different short text", {"x y", "x z"}, {}},
      {"two empty steps", {"", ""}, {1}},
      {"empty then word", {"", "x"}, {}},
      {"short text after four words never bloats", {"a b c d", "b c d"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<TraceStep> steps;
    for (std::size_t i = 0; i < c.texts.size(); ++i)
      steps.push_back(cce_step(static_cast<std::uint32_t>(i), c.texts[i]));
    const CceResult r = compute_cce(trace_of(steps));
    std::vector<std::uint32_t> ids;
    for (const auto& b : r.bloated_steps) ids.push_back(b.step_id);
    EXPECT_EQ(ids, c.bloated_ids) << c.name;
  }
}

TEST(Cce, EmptyInputContextIsJudgedNotContent) {
  // The content would repeat step 0; the empty context follows a non-empty
  // text, so it is not repeated.
  const CceResult r = compute_cce(trace_of({cce_step(0, "x y"), cce_step(1, "x y", 10, "")}));
  EXPECT_TRUE(r.bloated_steps.empty());
}

// Step 0 has no tokens, so the duplicates make up the whole total: 1 - 5/5 = 0.
TEST(Cce, AllTokensDuplicatedScoresZero) {
  const CceResult r = compute_cce(trace_of({cce_step(0, "a b c d", 0), cce_step(1, "a b c d", 5)}));
  EXPECT_EQ(r.score, 0.0);
  EXPECT_FALSE(r.pass);
}

// The bloated steps by the definition: each step's grams (its whole text
// under four words) against the grams of the words of all earlier steps
// taken as one stream, as joined texts.
std::vector<ContextBloatStep> bloated_by_definition(const std::vector<TraceStep>& steps) {
  std::vector<std::string> stream;
  // Holds the grams of the steps before the current one. It is filled again after each step, so
  // repeats inside a single step do not count against it.
  std::set<std::string> seen;
  std::vector<ContextBloatStep> out;
  for (std::size_t u = 0; u < steps.size(); ++u) {
    const std::vector<std::string> words = clone_words(
        text::split_words(steps[u].input_context ? *steps[u].input_context : steps[u].content));
    if (u > 0) {
      std::vector<std::string> grams = word_4grams(std::span<const std::string>(words));
      // Such a text has no grams, so its joined words stand in as the only entry, an empty string
      // for an empty step. With that, grams has at least one element and the division below is
      // defined.
      if (words.size() < 4) {
        std::string whole;
        for (const std::string& w : words) whole += (whole.empty() ? "" : " ") + w;
        grams = {whole};
        // Before four words exist the earlier text is compared whole.
        if (stream.size() < 4) {
          seen.clear();
          std::string earlier;
          for (const std::string& w : stream) earlier += (earlier.empty() ? "" : " ") + w;
          // For earlier steps without words this inserts the empty string, which is what makes a
          // second empty step match. The entry does not outlast the step, because seen is rebuilt
          // below.
          seen.insert(earlier);
        }
      }
      std::size_t dup = 0;
      // Each occurrence counts: a gram found twice in this step and once before adds 2.
      for (const std::string& g : grams) dup += seen.count(g);
      const double fraction = static_cast<double>(dup) / static_cast<double>(grams.size());
      // The duplicate tokens stay 0 here because the comparison below looks at the step id and the
      // percentage alone.
      if (fraction > kCceBloatBound) out.push_back({steps[u].id, std::round(fraction * 100.0), 0});
    }
    stream.insert(stream.end(), words.begin(), words.end());
    // Built anew from the whole stream, so the grams that cross from the previous step into this
    // one are included.
    seen.clear();
    for (const std::string& g : word_4grams(std::span<const std::string>(stream))) seen.insert(g);
  }
  return out;
}

TEST(Cce, WordNumbersAndGramTableMatchTheDefinition) {
  // Words of up to and over eight bytes that share their first eight bytes,
  // repeats within a step, grams across boundaries, short and empty steps.
  const std::string vocabulary[] = {"a",
                                    "ab",
                                    "abcdefgh",
                                    "abcdefghi",
                                    "abcdefghj",
                                    "abcdefgh\xC3\xA9",
                                    "xyz",
                                    "ABC",
                                    "abc",
                                    "longer-than-sixteen-bytes-1",
                                    "longer-than-sixteen-bytes-2"};
  std::uint64_t state = 12345;
  auto next = [&](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<TraceStep> steps;
    const std::size_t count = 2 + next(30);
    for (std::size_t i = 0; i < count; ++i) {
      std::string text;
      // About a quarter of the steps get at most three words, which sends them through the
      // short-text rule; the others get up to eleven.
      const std::size_t words = next(4) == 0 ? next(4) : next(12);
      for (std::size_t k = 0; k < words; ++k) {
        text += (k == 0 ? "" : next(5) == 0 ? "\t " : " ");
        // Even trials draw from the first four words, where only 4^4 = 256 grams are possible and
        // repeats are frequent. Odd trials use the full list.
        text += vocabulary[next(trial % 2 == 0 ? 4 : std::size(vocabulary))];
      }
      steps.push_back(cce_step(static_cast<std::uint32_t>(i), text, 100));
    }
    const std::vector<ContextBloatStep> expected = bloated_by_definition(steps);
    const CceResult r = compute_cce(trace_of(steps));
    // Stops the test on a mismatch, since the loop below indexes both lists up to the same size.
    ASSERT_EQ(r.bloated_steps.size(), expected.size()) << "trial " << trial;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(r.bloated_steps[k].step_id, expected[k].step_id) << "trial " << trial;
      EXPECT_EQ(r.bloated_steps[k].duplicate_pct, expected[k].duplicate_pct) << "trial " << trial;
    }
  }
}

// Ids may repeat within a trace: of the two steps with id 7 the first alone is flagged. The
// unknown id 99 stands between two known ones to show that the entries after it are still handled.
TEST(CceFlags, AppendsToFirstStepWithIdAndSkipsUnknown) {
  std::vector<TraceStep> steps = {cce_step(7, "a"), cce_step(7, "b"), cce_step(8, "c")};
  CceResult r;
  r.bloated_steps = {{7, 67.0, 6}, {99, 50.0, 1}, {8, 100.0, 10}};
  annotate_cce_flags(steps, r);
  EXPECT_EQ(steps[0].flags, std::vector<StepFlag>{StepFlag::ContextBloat});
  EXPECT_EQ(steps[0].flag_details, std::vector<std::string>{"67% duplicated input context"});
  EXPECT_TRUE(steps[1].flags.empty());
  EXPECT_EQ(steps[2].flag_details, std::vector<std::string>{"100% duplicated input context"});
}

}  // namespace
}  // namespace kf
