/*
 * Checks how repeated steps in a trace are found, scored and flagged. Hand-built traces go through
 * srr_candidate_pairs, which lists for each step the earlier positions worth comparing, then
 * through compute_srr, which scores such pairs, leaves out exempt ones and keeps one best match
 * per later step, and last through annotate_srr_flags, which writes the result onto the steps.
 * Fake similarities fix the scores or record the calls, so a test can tell a wrong choice of pairs
 * from a wrong judgement of them. The combined SRR and ISR pass and the remembered signatures are
 * held to the results of separate, fresh computations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/metrics/content_memo.h"
#include "core/metrics/isr.h"
#include "core/metrics/minhash.h"
#include "core/metrics/srr.h"
#include "support/scripted_similarity.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::trace_of;

TraceStep srr_reasoning(std::uint32_t id, std::string content) {
  TraceStep s;
  s.id = id;
  s.step_type = StepType::Reasoning;
  s.content = std::move(content);
  return s;
}

// Leaving out success keeps tool_success absent, which the exemption cases treat differently from
// an explicit false.
TraceStep srr_call(std::uint32_t id, std::string tool, std::string content,
                   std::optional<bool> success = std::nullopt) {
  TraceStep s;
  s.id = id;
  s.step_type = StepType::ToolCall;
  s.tool_name = std::move(tool);
  s.content = std::move(content);
  s.tool_success = success;
  return s;
}

// Numbered steps: step k has id k.
Trace numbered(const std::vector<std::string>& contents) {
  // With ids equal to positions, the ids in an SrrResult can be read as indexes into contents,
  // until a test overwrites an id on purpose.
  std::vector<TraceStep> steps;
  for (std::size_t k = 0; k < contents.size(); ++k) {
    steps.push_back(srr_reasoning(static_cast<std::uint32_t>(k), contents[k]));
  }
  return trace_of(std::move(steps));
}

// Scores 1.0 or 0.0 and nothing between, so a result depends on which texts are identical and not
// on where the threshold lies.
double equality(std::string_view a, std::string_view b) { return a == b ? 1.0 : 0.0; }

// Returns the listed values in call order (then 0) and records each call.
struct SequenceFake {
  std::vector<double> values;
  // A pointer, so the const call operator can still append. The caller owns the vector and must
  // pass it in empty, because its size picks the next value.
  std::vector<std::pair<std::string, std::string>>* calls;
  double operator()(std::string_view a, std::string_view b) const {
    // Read before the append: the first call sees size 0 and returns values[0].
    const std::size_t k = calls->size();
    calls->emplace_back(a, b);
    return k < values.size() ? values[k] : 0.0;
  }
};

constexpr const char* kText = "look up the weather forecast for berlin tomorrow";

TEST(Srr, EmptyAndOneStepTraces) {
  int calls = 0;
  // Scores 1.0, so a step wrongly compared, even with itself, would show up as redundant as well
  // as in the call count.
  const SimilarityFn counting = [&](std::string_view, std::string_view) {
    ++calls;
    return 1.0;
  };
  // With no steps the score is 0 and the trace passes; there is no division by the step count to
  // go wrong.
  EXPECT_EQ(compute_srr(Trace{}, counting), (SrrResult{0.0, {}, 0, 0, true, 15.0}));
  EXPECT_EQ(compute_srr(numbered({kText}), counting), (SrrResult{0.0, {}, 0, 1, true, 15.0}));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(srr_candidate_pairs({}).empty());
}

TEST(Srr, TwoIdenticalReasoningStepsAreRedundant) {
  const SrrResult r = compute_srr(numbered({kText, kText}), equality);
  // One of two steps is redundant, so the score is 1 / 2 = 50.0, which misses the 15.0 target. The
  // pair names the earlier step first.
  EXPECT_EQ(r, (SrrResult{50.0, {{0, 1, 1.0, Confidence::High}}, 1, 2, false, 15.0}));
}

// Three grounds exempt a pair: non-blank input that arrives after the earlier step, up to and
// including the later one; a tool call that repeats a failed step under the same tool name and
// does not fail itself; and a write between two reads when the later read did not fail. The rows
// that expect false each break one condition of a ground.
TEST(Srr, Exemptions) {
  auto with_input = [](TraceStep s, const char* input) {
    s.input_context = input;
    return s;
  };
  auto with_output = [](TraceStep s) {
    s.output = "ok";
    return s;
  };
  struct Case {
    const char* name;
    std::vector<TraceStep> steps;  // the first and the last are the compared pair
    bool exempt;
  } cases[] = {
      {"plain repeat", {srr_reasoning(0, kText), srr_reasoning(1, kText)}, false},
      {"new input on the later step",
       {srr_reasoning(0, kText), with_input(srr_reasoning(1, kText), "user: and paris?")},
       true},
      {"blank input does not count",
       {srr_reasoning(0, kText), with_input(srr_reasoning(1, kText), " \t\n")},
       false},
      {"new input on a step between",
       {srr_reasoning(0, kText), with_input(srr_reasoning(1, "unrelated middle"), "x"),
        srr_reasoning(2, kText)},
       true},
      {"input on the earlier step does not count",
       {with_input(srr_reasoning(0, kText), "x"), srr_reasoning(1, kText)},
       false},
      {"retry of a failed call",
       {srr_call(0, "search", kText, false), srr_call(1, "search", kText, true)},
       true},
      {"retry with success absent",
       {srr_call(0, "search", kText, false), srr_call(1, "search", kText)},
       true},
      {"retry that fails again",
       {srr_call(0, "search", kText, false), srr_call(1, "search", kText, false)},
       false},
      {"retry of another tool",
       {srr_call(0, "search", kText, false), srr_call(1, "browse", kText)},
       false},
      {"type of the failed step is not checked",
       {[] {
          // No tool name is set here, and the call below resets its own, so two absent names count
          // as the same tool. The failed step may be of another type than ToolCall.
          TraceStep s = srr_reasoning(0, kText);
          s.tool_success = false;
          return s;
        }(),
        [] {
          TraceStep s = srr_call(1, "", kText);
          s.tool_name.reset();
          return s;
        }()},
       true},
      {"later step not a tool call",
       {srr_call(0, "search", kText, false),
        [] {
          // Same tool name as the failed call, but the later step is reasoning: unlike the failed
          // step, the retry must be a ToolCall.
          TraceStep s = srr_reasoning(1, kText);
          s.tool_name = "search";
          return s;
        }()},
       false},
      {"write between two reads",
       {srr_call(0, "read_file", kText), srr_call(1, "write_file", "save the notes"),
        srr_call(2, "read_file", kText)},
       true},
      {"no write between two reads",
       {srr_call(0, "read_file", kText), srr_call(1, "list_dir", "show folder"),
        srr_call(2, "read_file", kText)},
       false},
      {"write between but the later read failed",
       {srr_call(0, "read_file", kText), srr_call(1, "write_file", "save the notes"),
        srr_call(2, "read_file", kText, false)},
       false},
      {"write between reasoning steps",
       {srr_reasoning(0, kText), srr_call(1, "write_file", "save the notes"),
        srr_reasoning(2, kText)},
       false},
      {"write as the later step is not between",
       {srr_call(0, "write_file", kText), srr_call(1, "write_file", kText)},
       false},
  };
  for (const Case& c : cases) {
    const std::size_t last = c.steps.size() - 1;
    // Asks about the outer pair directly, with the steps between them available for the input and
    // write rules.
    EXPECT_EQ(srr_pair_is_exempt(c.steps, 0, last), c.exempt) << c.name;
    // compute_srr answers the same through its prefix counts.
    const SrrResult r = compute_srr(trace_of(c.steps), equality);
    // The middle steps have texts of their own, so under equality the last step alone can be
    // redundant and the count is 0 or 1. Rows with different tool names or a blank input still
    // count 1, which shows that neither is part of the compared text.
    EXPECT_EQ(r.redundant_count, c.exempt ? 0u : 1u) << c.name;
  }
  // An output changes the compared text, so the pair is no longer identical.
  EXPECT_EQ(compute_srr(trace_of({srr_reasoning(0, kText), with_output(srr_reasoning(1, kText))}),
                        equality)
                .redundant_count,
            0u);
}

// A score qualifies when it is at or above the threshold, 0.65 unless overridden. Confidence is
// High from 0.85, Medium from 0.55 and Low below that, so Low needs a lowered threshold.
// Confidence is taken from the raw score and the similarity is then reported to two decimals:
// 0.8499 is shown as 0.85 yet stays Medium.
TEST(Srr, ThresholdConfidenceAndRounding) {
  struct Case {
    const char* name;
    double s;
    // Empty means the default threshold.
    std::optional<double> threshold;
    bool redundant;
    // This and the confidence are not looked at in rows where redundant is false.
    double similarity;
    Confidence confidence;
  } cases[] = {
      {"exactly 0.65 qualifies", 0.65, {}, true, 0.65, Confidence::Medium},
      {"0.6499 does not", 0.6499, {}, false, 0, Confidence::High},
      {"exactly 0.85 is high", 0.85, {}, true, 0.85, Confidence::High},
      {"0.8499 is medium, rounded up", 0.8499, {}, true, 0.85, Confidence::Medium},
      {"0.875 rounds half away", 0.875, {}, true, 0.88, Confidence::High},
      {"0.654 rounds down", 0.654, {}, true, 0.65, Confidence::Medium},
      {"above 1 is kept", 1.2, {}, true, 1.2, Confidence::High},
      {"NaN never qualifies", std::nan(""), {}, false, 0, Confidence::High},
      {"override: exactly 0.55 is medium", 0.55, 0.5, true, 0.55, Confidence::Medium},
      {"override: 0.5499 is low", 0.5499, 0.5, true, 0.55, Confidence::Low},
      {"override above the value", 0.9, 0.95, false, 0, Confidence::High},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> calls;
    const SrrResult r =
        compute_srr(numbered({kText, kText}), SequenceFake{{c.s}, &calls}, c.threshold);
    // The pair is scored once whether or not it qualifies, so a missing pair below comes from the
    // threshold and not from a skipped comparison.
    EXPECT_EQ(calls.size(), 1u) << c.name;
    if (!c.redundant) {
      EXPECT_TRUE(r.redundant_steps.empty()) << c.name;
      EXPECT_TRUE(r.pass) << c.name;
      continue;
    }
    ASSERT_EQ(r.redundant_steps.size(), 1u) << c.name;
    EXPECT_EQ(r.redundant_steps[0], (SrrRedundantPair{0, 1, c.similarity, c.confidence})) << c.name;
  }
}

// A later step yields one pair even when several candidates qualify. The first value, 1.0, makes
// step 1 redundant with step 0, so the pair under test is the second. With {1.0, 0.9, 0.95}, step
// 2 scores 0.9 against step 0 and then 0.95 against step 1, which replaces it; an already
// redundant step 1 can still be the match.
TEST(Srr, KeepsTheBestCandidateEarliestOnTies) {
  struct Case {
    const char* name;
    std::vector<double> values;  // step 1 vs 0, then step 2 vs 0, step 2 vs 1
    std::uint32_t kept;
    double similarity;
  } cases[] = {
      {"tie keeps the earliest", {1.0, 0.9, 0.9}, 0, 0.9},
      {"strictly greater replaces", {1.0, 0.9, 0.95}, 1, 0.95},
      {"lower does not replace", {1.0, 0.95, 0.9}, 0, 0.95},
      {"non-qualifying earliest", {1.0, 0.2, 0.7}, 1, 0.7},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> calls;
    const SrrResult r =
        compute_srr(numbered({kText, kText, kText}), SequenceFake{c.values, &calls});
    ASSERT_EQ(r.redundant_steps.size(), 2u) << c.name;
    EXPECT_EQ(r.redundant_steps[1].step_a, c.kept) << c.name;
    EXPECT_EQ(r.redundant_steps[1].similarity, c.similarity) << c.name;
    EXPECT_EQ(r.redundant_count, 2u) << c.name;
    // Steps 1 and 2 of three are redundant: 2 / 3 gives 66.7.
    EXPECT_EQ(r.score, 66.7) << c.name;
  }
}

TEST(Srr, ComparesLaterTextWithEarlierText) {
  Trace t = numbered({kText, kText});
  // An output that is present but empty still adds the joining space, while step 1 has no output
  // and is compared by its content alone.
  t.steps[0].output = "";
  // One extra word tells the two arguments apart and leaves the texts alike enough to remain a
  // candidate pair.
  t.steps[1].content = std::string(kText) + " please";
  std::vector<std::pair<std::string, std::string>> calls;
  // With no listed values each score is 0; the recorded arguments are what matters here.
  compute_srr(t, SequenceFake{{}, &calls});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, std::string(kText) + " please");
  EXPECT_EQ(calls[0].second, std::string(kText) + " ");  // empty output: content and a space
}

// Passing needs a raw score strictly below 15, judged before rounding to one decimal. 187 of 1250
// is 14.96, which prints as 15.0 and passes; 3 of 20 is exactly 15 and fails with the same printed
// score.
TEST(Srr, ScoreRoundingAndPass) {
  struct Case {
    std::size_t steps;
    std::size_t redundant;
    double score;
    bool pass;
  } cases[] = {
      {1250, 187, 15.0, true},  // raw 14.96
      {20, 3, 15.0, false},     // raw exactly 15
      {3, 1, 33.3, false},
      {7, 1, 14.3, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> contents;
    for (std::size_t k = 0; k < c.redundant; ++k) {
      contents.push_back("repeated text number " + std::to_string(k));
      // Each text is followed at once by its copy, so a pair adds exactly one redundant step.
      // Pushing the vector's own last element is well defined even if the vector has to grow.
      contents.push_back(contents.back());
    }
    // The current size is part of the text and grows with each push, so no two fillers are equal.
    while (contents.size() < c.steps)
      contents.push_back("unique " + std::to_string(contents.size()));
    const SrrResult r = compute_srr(numbered(contents), equality);
    EXPECT_EQ(r.redundant_count, c.redundant) << c.steps;
    EXPECT_EQ(r.total_steps, c.steps) << c.steps;
    EXPECT_EQ(r.score, c.score) << c.steps;
    EXPECT_EQ(r.pass, c.pass) << c.steps;
  }
}

TEST(Srr, RepeatedIdsCountOnce) {
  Trace t = numbered({kText, kText, kText});
  // Steps 1 and 2 now share id 1. Both still give a pair, but the count is of distinct ids, while
  // the score divides by all three steps: 1 / 3 = 33.3.
  t.steps[2].id = 1;
  const SrrResult r = compute_srr(t, equality);
  EXPECT_EQ(r.redundant_steps.size(), 2u);
  EXPECT_EQ(r.redundant_count, 1u);
  EXPECT_EQ(r.score, 33.3);
}

// The two equal texts sit at positions 0 and distance, with fillers between. At 256 the pair is
// inside the window; at 257 it is outside and is not even scored.
TEST(Srr, WindowOfTwoHundredFiftySixPositions) {
  struct Case {
    std::size_t distance;
    bool redundant;
  } cases[] = {{256, true}, {257, false}};
  for (const Case& c : cases) {
    std::vector<std::string> contents = {kText};
    for (std::size_t k = 1; k < c.distance; ++k) contents.push_back("filler " + std::to_string(k));
    contents.push_back(kText);
    int calls = 0;
    const SimilarityFn counting = [&](std::string_view a, std::string_view b) {
      ++calls;
      return equality(a, b);
    };
    const SrrResult r = compute_srr(numbered(contents), counting);
    EXPECT_EQ(r.redundant_count, c.redundant ? 1u : 0u) << c.distance;
    // A count of exactly 1 also shows that no filler was compared with anything.
    EXPECT_EQ(calls, c.redundant ? 1 : 0) << c.distance;
  }
}

// The similarity runs exactly for the MinHash candidates: later steps in
// order, their candidates ascending, and for no other pair.
TEST(Srr, CallsTheSimilarityOnlyForCandidatePairs) {
  const std::vector<std::string> pool = {
      "read the configuration file and check the port setting",
      "read the configuration file and check the host setting",
      "search the web for the latest release notes",
      "summarise what we found so far for the user",
      "run the unit tests again after the change",
  };
  std::vector<std::string> contents;
  // 400 steps are more than the window of 256, so both the window and the MinHash choice limit the
  // pairs.
  for (std::size_t k = 0; k < 400; ++k) {
    // Mostly repeats from the pool, some unique texts between them.
    if (k % 3 == 2) {
      contents.push_back("a fresh thought number " + std::to_string(k) + " about item " +
                         std::to_string(k * 7));
    } else {
      // k * 5 is a multiple of the pool size, so the index is k / 7 modulo 5: steps 0 to 6 draw
      // text 0, steps 7 to 13 text 1, and step 35 is back at text 0.
      contents.push_back(pool[(k * 5 + k / 7) % pool.size()]);
    }
  }
  const Trace t = numbered(contents);
  const auto candidates = srr_candidate_pairs(t.steps);
  std::vector<std::pair<std::string, std::string>> expected;
  std::size_t total = 0;
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    EXPECT_TRUE(std::is_sorted(candidates[j].begin(), candidates[j].end())) << j;
    for (std::size_t i : candidates[j]) {
      EXPECT_LT(i, j);
      EXPECT_LE(j - i, kSrrMinHashWindow);
      // Later text first, the order in which compute_srr passes its arguments. No step has an
      // output, so the contents are the compared texts.
      expected.emplace_back(contents[j], contents[i]);
      ++total;
    }
  }
  // Without candidates the comparison of the call lists would hold trivially.
  ASSERT_GT(total, 0u);
  EXPECT_LT(total, contents.size() * (contents.size() - 1) / 2);
  std::vector<std::pair<std::string, std::string>> calls;
  compute_srr(t, SequenceFake{{}, &calls});
  EXPECT_EQ(calls, expected);
}

TEST(Srr, ALongTraceHasTheBackendForgetWithoutChangingTheResult) {
  // More compared texts than a backend may hold: it is made to forget, the
  // steps still in the window are handed over again, and no comparison uses
  // a forgotten handle.
  std::vector<std::string> contents;
  for (std::size_t k = 0; k < kHeldTextBound + 1500; ++k) {
    // 150 texts in turn, each sharing no word pair with another.
    const std::size_t m = k % 150;
    contents.push_back("w" + std::to_string(m) + " x" + std::to_string(m * 7) + " y" +
                       std::to_string(m * 13) + " z" + std::to_string(m * 31));
  }
  const Trace t = numbered(contents);
  // Reached through a plain function below, so this run passes texts instead of handles and gives
  // the reference result.
  test::IndexedFake plain_backend;
  const SimilarityFn plain = [&](std::string_view a, std::string_view b) {
    return plain_backend.similarity(a, b);
  };
  const SrrResult expected = compute_srr(t, plain);
  ASSERT_GT(expected.redundant_count, 0u);
  test::IndexedFake backend;
  EXPECT_EQ(compute_srr(t, BorrowedIndexedSimilarity(backend)), expected);
  // Equal results alone would not prove that the bound was reached, so the fake's own counters are
  // checked too.
  EXPECT_GE(backend.forgets, 1);
  EXPECT_EQ(backend.forgotten_uses, 0);
}

TEST(Srr, WithIsrInOnePassGivesBothResultsAndHandsEachTextOverOnce) {
  // Short and past kHeldTextBound (the backend forgets mid-scan, and both
  // scans' handles are dropped together); steps with outputs compare by
  // their joined texts.
  for (const std::size_t steps : {std::size_t{400}, kHeldTextBound + 1500}) {
    std::vector<std::string> contents;
    for (std::size_t k = 0; k < steps; ++k) {
      const std::size_t m = k % 150;
      contents.push_back("w" + std::to_string(m) + " x" + std::to_string(m * 7) + " y" +
                         std::to_string(m * 13));
    }
    Trace t = numbered(contents);
    // Content repeats after 150 steps, and 150 is a multiple of 3, so a step with an output meets
    // one with an output. The outputs differ, as 150 % 7 is 3: step 0 ends in "out 0" and step 150
    // in "out 3". Step 151 has no output and repeats step 1 exactly.
    for (std::size_t k = 0; k < steps; k += 3) t.steps[k].output = "out " + std::to_string(k % 7);
    test::IndexedFake plain_backend;
    std::vector<std::pair<std::string, std::string>> plain_calls;
    const SimilarityFn plain = [&](std::string_view a, std::string_view b) {
      plain_calls.emplace_back(a, b);
      return plain_backend.similarity(a, b);
    };
    // SRR must run before ISR here, because both append to plain_calls and the combined pass is
    // later held to that order.
    const SrrResult srr = compute_srr(t, plain);
    const IsrResult isr = compute_isr(t, plain);
    ASSERT_GT(srr.redundant_count, 0u);
    ASSERT_FALSE(isr.low_novelty_steps.empty());

    test::IndexedFake backend;
    const SrrIsrResults both = compute_srr_and_isr(t, BorrowedIndexedSimilarity(backend));
    EXPECT_EQ(both.srr, srr);
    EXPECT_EQ(both.isr, isr);
    EXPECT_EQ(backend.forgotten_uses, 0);
    if (steps < kHeldTextBound) {
      // One entry per step, repeated texts included: ISR reuses what was handed over for SRR.
      EXPECT_EQ(backend.texts.size(), steps);
    } else {
      EXPECT_GE(backend.forgets, 1);
    }

    // Through the plain call: SRR's calls, then ISR's.
    const std::vector<std::pair<std::string, std::string>> expected_calls = plain_calls;
    // The copy above has to be taken first; the combined run then records into an empty list.
    plain_calls.clear();
    const SrrIsrResults plainly = compute_srr_and_isr(t, plain);
    EXPECT_EQ(plainly.srr, srr);
    EXPECT_EQ(plainly.isr, isr);
    EXPECT_EQ(plain_calls, expected_calls);
  }
}

TEST(Srr, WithIsrOfAnEmptyTrace) {
  test::IndexedFake backend;
  const Trace t = numbered({});
  const SrrIsrResults both = compute_srr_and_isr(t, BorrowedIndexedSimilarity(backend));
  EXPECT_EQ(both.srr, compute_srr(t, BorrowedIndexedSimilarity(backend)));
  EXPECT_EQ(both.isr, compute_isr(t, BorrowedIndexedSimilarity(backend)));
}

TEST(Srr, CandidatesFollowTheMinHashIndex) {
  const Trace t = numbered({kText, "something else entirely different", kText, kText});
  const auto candidates = srr_candidate_pairs(t.steps);
  // There is one list per step, empty where nothing earlier is similar, so a list's index is the
  // later step's position.
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_TRUE(candidates[0].empty());
  EXPECT_TRUE(candidates[1].empty());
  EXPECT_EQ(candidates[2], (std::vector<std::size_t>{0}));
  EXPECT_EQ(candidates[3], (std::vector<std::size_t>{0, 2}));
}

TEST(Srr, CandidatesWithRememberedSignaturesEqualFreshOnes) {
  // Inside an analysis the signatures come from the memo, and a text repeated
  // within the steps shares one; the lists must not change, neither for the
  // steps that fill the memo nor for a later subset that finds them there.
  std::vector<std::string> contents;
  for (int k = 0; k < 40; ++k) {
    const std::string word = std::to_string(k % 6);
    // Steps 0, 4, 8 and so on hold kText; the others hold one of a few near-alike texts, so both
    // exact repeats and similar texts occur.
    contents.push_back(k % 4 == 0 ? std::string(kText)
                                  : "check item " + word + " of the list " + word + " now");
  }
  const Trace whole = numbered(contents);
  std::vector<TraceStep> odd;
  for (std::size_t k = 1; k < whole.steps.size(); k += 2) odd.push_back(whole.steps[k]);
  // Two equal texts that whole does not contain: inside the scope the first is new to the memo and
  // the second can share its signature.
  odd.push_back(srr_reasoning(99, "a text the memo has not seen yet"));
  odd.push_back(srr_reasoning(100, "a text the memo has not seen yet"));
  // Both reference lists must be computed before the scope below exists, or they would come from
  // the memo as well.
  const auto fresh_whole = srr_candidate_pairs(whole.steps);
  const auto fresh_odd = srr_candidate_pairs(odd);
  ASSERT_FALSE(fresh_whole[8].empty());
  ASSERT_FALSE(fresh_odd.back().empty());

  const ContentMemoScope scope;
  // The three calls meet the memo empty, then partly filled for these steps, then holding all of
  // their texts.
  EXPECT_EQ(srr_candidate_pairs(whole.steps), fresh_whole);
  EXPECT_EQ(srr_candidate_pairs(odd), fresh_odd);
  EXPECT_EQ(srr_candidate_pairs(whole.steps), fresh_whole);
}

TEST(Srr, FlagDetails) {
  Trace t = numbered({"a", "b", "c", "d"});
  t.steps[3].id = 1;  // a second step with id 1: only the first is flagged
  // Flags and details from earlier metrics must survive; new ones are appended after them.
  t.steps[1].flags.push_back(StepFlag::Loop);
  t.steps[1].flag_details.push_back("earlier");
  SrrResult r;
  // In each pair the second id is the step that gets the flag, and the first is merely named in
  // the text. No step has id 3 any more, yet the first pair still yields "w/ step 3".
  r.redundant_steps = {
      {3, 1, 0.87, Confidence::High},
      {0, 2, 0.6, Confidence::Medium},
      {0, 9, 0.7, Confidence::Medium},  // no step 9: skipped
      {2, 1, 0.5, Confidence::Low},
  };
  annotate_srr_flags(t.steps, r);
  // Two pairs end in step 1, so it gets two Redundant flags, in the order of the pairs.
  EXPECT_EQ(t.steps[1].flags,
            (std::vector<StepFlag>{StepFlag::Loop, StepFlag::Redundant, StepFlag::Redundant}));
  EXPECT_EQ(t.steps[1].flag_details, (std::vector<std::string>{"earlier", "high: 87% sim w/ step 3",
                                                               "low: 50% sim w/ step 2"}));
  EXPECT_EQ(t.steps[2].flag_details, (std::vector<std::string>{"medium: 60% sim w/ step 0"}));
  EXPECT_TRUE(t.steps[0].flags.empty());
  EXPECT_TRUE(t.steps[3].flags.empty());
}

TEST(Srr, FlagsFollowTheResult) {
  Trace t = numbered({kText, "another text", kText});
  annotate_srr_flags(t.steps, compute_srr(t, equality));
  EXPECT_EQ(t.steps[2].flags, (std::vector<StepFlag>{StepFlag::Redundant}));
  EXPECT_EQ(t.steps[2].flag_details, (std::vector<std::string>{"high: 100% sim w/ step 0"}));
}

}  // namespace
}  // namespace kf
