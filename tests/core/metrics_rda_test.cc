/*
 * Checks how a trace is sorted into a complexity class and how compute_rda compares its step count
 * with the number expected. The class depends on the first step's text and on the distinct tool
 * names used, and it supplies the expected count when the caller gives none.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/metrics/rda.h"

namespace kf {
namespace {

Trace rda_trace_of(std::string first, std::vector<std::string> tools, std::size_t steps = 1) {
  Trace t;
  // There must be at least one step per tool, or the loop below would index past the end.
  t.steps.resize(std::max(steps, tools.size()));
  if (!t.steps.empty()) t.steps[0].content = std::move(first);
  for (std::size_t i = 0; i < tools.size(); ++i) t.steps[i].tool_name = tools[i];
  return t;
}

// Keywords match whole words, so verify does not trigger on the if inside it. Tools are counted by
// distinct, case-sensitive name: t twice counts once, while A, a, b and B count as four.
TEST(Rda, ClassifyComplexity) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tools;
    Complexity expected;
  } cases[] = {
      {"simple question", "What is the weather in Paris?", {}, Complexity::Trivial},
      {"complex with two tools",
       "Compare the three vendors and plan the migration",
       {"search", "fetch"},
       Complexity::Complex},
      {"five tools", "hi", {"a", "b", "c", "d", "e"}, Complexity::Expert},
      {"150 bytes no keywords", std::string(150, 'x'), {}, Complexity::Moderate},
      {"90 bytes no keywords", std::string(90, 'x'), {}, Complexity::Trivial},
      {"verify does not match if", "verify", {"t"}, Complexity::Trivial},
      {"both lists, one tool", "check if it works", {"t"}, Complexity::Trivial},
      {"both lists, two tools", "check if it works", {"t", "u"}, Complexity::Moderate},
      {"both lists, three tools", "check if it works", {"t", "u", "v"}, Complexity::Expert},
      {"tool names are case-sensitive", "hi", {"A", "a", "b", "B"}, Complexity::Expert},
      {"repeated tool counts once", "hi", {"t", "t"}, Complexity::Trivial},
      {"unicode lower-casing", "COMPARE ÀB", {}, Complexity::Complex},
      {"no steps", "", {}, Complexity::Trivial},
  };
  for (const Case& c : cases) {
    // An empty text would still build one step, so the case without steps is picked out by name.
    const Trace t = c.name == std::string("no steps") ? Trace{} : rda_trace_of(c.text, c.tools);
    EXPECT_EQ(classify_complexity(t), c.expected) << c.name;
  }
}

// Expecting 1.5 steps and taking 2 scores 0.75, exactly the target, and passes. The second trace
// overrides the expectation with 6.0, and 6 / 9 = 0.667 fails.
TEST(Rda, ScoreAndExpectedSteps) {
  const RdaResult r =
      compute_rda(rda_trace_of("What is the weather in Paris?", {}, 2), std::nullopt);
  EXPECT_EQ(r, (RdaResult{0.75, Complexity::Trivial, 1.5, 2, false, true, 0.75}));

  const RdaResult h = compute_rda(rda_trace_of("Compare the vendors", {"search", "fetch"}, 9), 6.0);
  EXPECT_EQ(h, (RdaResult{0.667, Complexity::Complex, 6.0, 9, true, false, 0.75}));
}

TEST(Rda, NoStepsFails) {
  EXPECT_EQ(compute_rda(Trace{}, std::nullopt),
            (RdaResult{0.0, Complexity::Trivial, 1.5, 0, false, false, 0.75}));
}

}  // namespace
}  // namespace kf
