/*
 * Checks compute_csd, which scores how alike neighbouring action steps of a trace are, with a
 * scripted function standing in for the similarity measure. Each test builds a Trace, hands it
 * over with the script and compares parts of the result, such as the per-pair values and the pairs
 * reported as drifting. The script also logs the texts it is given in a calls vector, which shows
 * what was compared and how often.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/metrics/csd.h"
#include "support/scripted_similarity.h"

namespace kf {
namespace {

TraceStep csd_step(std::uint32_t id, StepType type, std::string content) {
  TraceStep s;
  s.id = id;
  s.step_type = type;
  s.content = std::move(content);
  return s;
}

TEST(Csd, FewerThanTwoActionsPass) {
  std::vector<std::pair<std::string, std::string>> calls;
  const SimilarityFn sim = test::ScriptedSimilarity{{}, &calls};
  // The last case has two steps but only one action, because a tool call with content as brief as
  // "too short" does not count.
  const std::vector<std::vector<TraceStep>> cases = {
      {},
      {csd_step(1, StepType::Reasoning, "a")},
      {csd_step(1, StepType::Reasoning, "a"), csd_step(2, StepType::ToolCall, "too short")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Trace t;
    t.steps = cases[i];
    const CsdResult r = compute_csd(t, sim);
    EXPECT_EQ(r.score, 1.0) << "case " << i;
    EXPECT_TRUE(r.pass) << "case " << i;
    EXPECT_EQ(r.target, 0.6) << "case " << i;
    EXPECT_TRUE(r.step_results.empty()) << "case " << i;
    EXPECT_TRUE(r.high_drift_pairs.empty()) << "case " << i;
  }
  EXPECT_TRUE(calls.empty());
}

// A mean of exactly 0.6 passes, so the target is inclusive. 0.2996 is recorded as 0.3 but still
// drifts, so drift is judged before rounding. 1.5 and -0.5 are recorded as 1.0 and 0.0, and their
// mean of 0.5 fails.
TEST(Csd, ScoresPairsOfNeighbouringActions) {
  struct Case {
    const char* name;
    std::vector<double> sims;  // per pair, keyed by the earlier step's text
    double score;
    std::vector<double> recorded;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> drift;
    bool pass;
  } cases[] = {
      {"two steps, one pair", {0.8}, 0.8, {0.8}, {}, true},
      {"mean passes", {0.5, 0.7}, 0.6, {0.5, 0.7}, {}, true},
      {"rounded up yet drifting", {0.2996}, 0.3, {0.3}, {{1, 2}}, false},
      {"clamped", {1.5, -0.5}, 0.5, {1.0, 0.0}, {{2, 3}}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> calls;
    test::ScriptedSimilarity fake{{}, &calls};
    Trace t;
    // N similarities need N + 1 steps. The last step gets no scripted value because no pair starts
    // with it.
    for (std::uint32_t id = 1; id <= c.sims.size() + 1; ++id) {
      const std::string text = "step " + std::to_string(id);
      if (id <= c.sims.size()) fake.by_text[text] = c.sims[id - 1];
      t.steps.push_back(csd_step(id, StepType::Reasoning, text));
    }
    const CsdResult r = compute_csd(t, SimilarityFn(fake));
    EXPECT_EQ(r.score, c.score) << c.name;
    EXPECT_EQ(r.pass, c.pass) << c.name;
    EXPECT_EQ(r.high_drift_pairs, c.drift) << c.name;
    ASSERT_EQ(r.step_results.size(), c.recorded.size()) << c.name;
    for (std::size_t i = 0; i < c.recorded.size(); ++i) {
      EXPECT_EQ(r.step_results[i].similarity, c.recorded[i]) << c.name << " #" << i;
      EXPECT_EQ(r.step_results[i].step_id_from, i + 1) << c.name << " #" << i;
      EXPECT_EQ(r.step_results[i].step_id_to, i + 2) << c.name << " #" << i;
    }
    EXPECT_EQ(calls.size(), c.sims.size()) << c.name;
  }
}

TEST(Csd, SkipsStepsThatAreNotActions) {
  std::vector<std::pair<std::string, std::string>> calls;
  const SimilarityFn sim = test::ScriptedSimilarity{{{"first", 0.1}}, &calls};
  Trace t;
  t.steps = {csd_step(1, StepType::Reasoning, "first"), csd_step(2, StepType::Handoff, "handoff"),
             csd_step(3, StepType::ToolCall, "short call"),
             csd_step(4, StepType::Reasoning, "last")};
  const CsdResult r = compute_csd(t, sim);
  // Steps 2 and 3 drop out, so steps 1 and 4 become neighbours and form the single pair.
  ASSERT_EQ(r.step_results.size(), 1u);
  EXPECT_EQ(r.step_results[0].step_id_from, 1u);
  EXPECT_EQ(r.step_results[0].step_id_to, 4u);
  EXPECT_EQ(r.high_drift_pairs, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 4}}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"first", "last"}));
}

}  // namespace
}  // namespace kf
