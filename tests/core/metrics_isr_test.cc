/*
 * Checks compute_isr, which judges each step against a window of earlier steps and scores the
 * percentage that bring something new. Small fakes stand in for the similarity function: they
 * count calls, look up listed pairs or record handles, so the tests see which comparisons are made
 * and in what order. Later tests run the same trace through a plain callable and through an
 * indexed backend and require equal results, including on a trace long enough to make the backend
 * forget its texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/metrics/isr.h"
#include "support/scripted_similarity.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::trace_of_texts;

// 1 for equal texts, 0 otherwise; counts calls.
struct EqualityFake {
  // The counter lives in the test. The pointer lets the const call operator advance it, and copies
  // of the fake still share one count.
  int* calls;
  double operator()(std::string_view a, std::string_view b) const {
    ++*calls;
    return a == b ? 1.0 : 0.0;
  }
};

// With no earlier step to compare against, the score is 100 and no similarity call is made.
TEST(Isr, EmptyAndSingleStepTracesPass) {
  int calls = 0;
  const IsrResult empty = compute_isr(Trace{}, EqualityFake{&calls});
  EXPECT_EQ(empty, (IsrResult{100.0, 0, 0, {}, true, 80.0}));
  const IsrResult one = compute_isr(trace_of_texts({"alpha"}), EqualityFake{&calls});
  EXPECT_EQ(one, (IsrResult{100.0, 1, 1, {}, true, 80.0}));
  EXPECT_EQ(calls, 0);
}

// Only step 0 is novel, so the score is 1 of 5, or 20.0. Steps 1 to 4 each have novelty 1 - 1.0 =
// 0.0.
TEST(Isr, FiveIdenticalSteps) {
  int calls = 0;
  const IsrResult r =
      compute_isr(trace_of_texts({"same", "same", "same", "same", "same"}), EqualityFake{&calls});
  EXPECT_EQ(r.score, 20.0);
  EXPECT_FALSE(r.pass);
  EXPECT_EQ(r.steps_with_novel_info, 1u);
  ASSERT_EQ(r.low_novelty_steps.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(r.low_novelty_steps[i], (LowNoveltyStep{static_cast<std::uint32_t>(i + 1), 0.0}));
  EXPECT_EQ(calls, 4);  // each step stops at its first, oldest comparison
}

// Four of five is exactly the 80.0 threshold, and reaching it is enough to pass.
TEST(Isr, FourNovelOfFivePasses) {
  int calls = 0;
  const IsrResult r = compute_isr(trace_of_texts({"a", "b", "c", "d", "a"}), EqualityFake{&calls});
  EXPECT_EQ(r.score, 80.0);
  EXPECT_TRUE(r.pass);
}

TEST(Isr, WindowOfSixtyFourEarlierSteps) {
  struct Case {
    const char* name;
    std::size_t distance;
    bool novel;
  } cases[] = {{"64 back is compared", 64, false}, {"65 back is outside", 65, true}};
  for (const Case& c : cases) {
    std::vector<std::string> contents = {"target"};
    // The loop adds distance - 1 fillers, so the second target lands exactly distance steps after
    // the first. At 64 the first target is the oldest step in the window; at 65 it has just
    // dropped out.
    for (std::size_t i = 1; i < c.distance; ++i) contents.push_back("filler " + std::to_string(i));
    contents.push_back("target");
    int calls = 0;
    const IsrResult r = compute_isr(trace_of_texts(contents), EqualityFake{&calls});
    EXPECT_EQ(r.low_novelty_steps.empty(), c.novel) << c.name;
  }
}

// Returning 0.0 prevents an early stop, so each step scans its whole window: step 10 makes 10
// calls and step 199 makes 64. The texts are distinct, which lets the first argument identify the
// step being judged.
TEST(Isr, AtMostSixtyFourCallsPerStep) {
  std::vector<std::string> contents;
  for (int i = 0; i < 200; ++i) contents.push_back("text " + std::to_string(i));
  std::vector<int> per_step(200, 0);
  std::map<std::string, int> index;
  for (int i = 0; i < 200; ++i) index[contents[i]] = i;
  const SimilarityFn counting = [&](std::string_view a, std::string_view) {
    ++per_step[index.at(std::string(a))];
    return 0.0;
  };
  compute_isr(trace_of_texts(contents), counting);
  for (int d = 0; d < 200; ++d) EXPECT_EQ(per_step[d], std::min(d, 64)) << "step " << d;
}

// Returns the similarity listed for (judged, earlier), else 0.
struct TableFake {
  std::map<std::pair<std::string, std::string>, double> table;
  std::vector<std::pair<std::string, std::string>>* calls;
  double operator()(std::string_view a, std::string_view b) const {
    calls->emplace_back(a, b);
    auto it = table.find({std::string(a), std::string(b)});
    return it == table.end() ? 0.0 : it->second;
  }
};

// A step is novel while its best similarity stays below 0.9, and novelty is one minus that best
// value. Reaching 0.9 ends the scan: with 0.92 then 0.99 the newer step is not consulted, so the
// novelty is 0.08 and not 0.01. With 0.5 then 0.95 both are read and the larger decides. A NaN
// neither stops the scan nor becomes the best.
TEST(Isr, NoveltyBoundaryAndEarlyStop) {
  struct Case {
    const char* name;
    double older;
    double newer;
    std::vector<LowNoveltyStep> low;
    std::size_t calls;
  } cases[] = {
      {"0.899 is novel", 0.899, 0.0, {}, 2},
      {"exactly 0.9 is not novel and stops", 0.9, 0.0, {{2, 0.1}}, 1},
      {"stops at the older 0.92", 0.92, 0.99, {{2, 0.08}}, 1},
      {"best of window below stop", 0.5, 0.95, {{2, 0.05}}, 2},
      {"NaN is passed over", std::nan(""), 0.95, {{2, 0.05}}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> calls;
    TableFake fake{{{{"c", "a"}, c.older}, {{"c", "b"}, c.newer}}, &calls};
    const IsrResult r = compute_isr(trace_of_texts({"a", "b", "c"}), fake);
    EXPECT_EQ(r.low_novelty_steps, c.low) << c.name;
    // Step 1 compares with step 0; step 2 scans oldest first.
    ASSERT_EQ(calls.size(), 1 + c.calls) << c.name;
    // Entry 0 is step 1's comparison, so entry 1 is the first one made for step 2.
    EXPECT_EQ(calls[1], (std::pair<std::string, std::string>{"c", "a"})) << c.name;
  }
}

// A step's output is joined to its content with a space, so two steps with equal content can still
// differ. The judged text comes first in the pair.
TEST(Isr, ComparesStepTextsWithOutput) {
  Trace t = trace_of_texts({"ask", "ask"});
  t.steps[1].output = "answer";
  std::vector<std::pair<std::string, std::string>> calls;
  TableFake fake{{}, &calls};
  compute_isr(t, fake);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"ask answer", "ask"}));
}

using test::IndexedFake;

TEST(Isr, ALentIndexedBackendMakesTheSameComparisonsByHandle) {
  std::vector<std::string> contents;
  // Since 7 and 130 share no factor, a text returns only after 130 steps, beyond the 64-step
  // window. Low-novelty steps must therefore come from different texts that the fake rates as
  // similar, and the assertion below checks that there are some.
  for (int i = 0; i < 300; ++i) contents.push_back("text " + std::to_string(i * 7 % 130));
  const Trace t = trace_of_texts(contents);

  IndexedFake plain_backend;
  std::vector<std::pair<std::string, std::string>> plain_calls;
  const SimilarityFn plain = [&](std::string_view a, std::string_view b) {
    plain_calls.emplace_back(a, b);
    return plain_backend.similarity(a, b);
  };
  const IsrResult expected = compute_isr(t, plain);
  ASSERT_FALSE(expected.low_novelty_steps.empty());

  IndexedFake backend;
  // The wrapper refers to this very backend, as the pointer check shows, so the backend must
  // outlive it.
  const SimilarityFn lent = BorrowedIndexedSimilarity(backend);
  ASSERT_EQ(indexed_similarity(lent), &backend);
  EXPECT_EQ(compute_isr(t, lent), expected);
  EXPECT_EQ(backend.texts.size(), contents.size());  // each step's text handed over once
  EXPECT_EQ(backend.by_handle, plain_calls);         // the same comparisons, in order
  // An ordinary callable yields null here, which is how the two kinds of similarity are told
  // apart.
  EXPECT_EQ(indexed_similarity(plain), nullptr);
}

TEST(Isr, ALongTraceHasTheBackendForgetWithoutChangingTheResult) {
  // More steps than a backend may hold: it is made to forget, the window's
  // texts are handed over again, and no comparison uses a forgotten handle.
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < kHeldTextBound + 900; ++i) {
    contents.push_back("text " + std::to_string(i * 7 % 1300));
  }
  const Trace t = trace_of_texts(contents);
  IndexedFake plain_backend;
  const SimilarityFn plain = [&](std::string_view a, std::string_view b) {
    return plain_backend.similarity(a, b);
  };
  IndexedFake backend;
  EXPECT_EQ(compute_isr(t, BorrowedIndexedSimilarity(backend)), compute_isr(t, plain));
  EXPECT_EQ(backend.forgets, 1);
  EXPECT_EQ(backend.forgotten_uses, 0);
  // Each step's text is handed over once, and the single forget adds one window of texts handed
  // over again.
  EXPECT_EQ(backend.texts.size(), contents.size() + kIsrWindow);
}

TEST(Isr, ScoreRoundsToOneDecimal) {
  int calls = 0;
  // 2 of 3 novel: 66.666... -> 66.7, fails.
  const IsrResult r = compute_isr(trace_of_texts({"a", "b", "b"}), EqualityFake{&calls});
  EXPECT_EQ(r.score, 66.7);
  EXPECT_FALSE(r.pass);
}

}  // namespace
}  // namespace kf
