/*
 * Checks how a trace is replayed with steps removed or merged, and how the outcome compares with
 * the original. Some tests call build_projected_trace directly; the others go through
 * simulate_trace and look at scores, token counts and deltas. A request holds the ids to remove,
 * then (kept, absorbed) pairs to merge. The traces come from ten_steps, so changing it shifts the
 * numbers expected below.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/analysis/analyzer.h"
#include "core/analysis/fallback_report.h"
#include "core/analysis/simulation.h"
#include "support/golden.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::word_jaccard;

// Word-set overlap, enough for the metrics to see repeats.
const char* const kContents[] = {
    "Plan how to find a flight from Oslo to Rome next Friday",
    "Search the flight index for Oslo Rome departures on Friday",
    "Compare the three cheapest departures by price and duration",
    "Check the baggage rules of the chosen carrier carefully",
    "Reserve seat 14C on the morning departure for the traveller",
    "Summarise the booking with its reference and total price",
    "Confirm the payment went through and the ticket was issued",
    "Email the itinerary to the traveller with the receipt attached",
    "Record the booking in the travel log for the expense report",
    "Close the task and report success to the requesting user",
};

// Ids run from 1 to 10, so step n sits at index n - 1. Even ids are tool calls and step n costs
// 100 * n tokens. total_tokens is left unset, yet the tests expect 5500, the sum over the steps.
Trace ten_steps() {
  Trace t;
  t.trace_id = "t-sim";
  t.agent_name = "booker";
  t.framework = "native";
  for (std::uint32_t i = 0; i < 10; ++i) {
    TraceStep s;
    s.id = i + 1;
    s.step_type = i % 2 == 0 ? StepType::Reasoning : StepType::ToolCall;
    if (s.step_type == StepType::ToolCall) {
      s.tool_name = "tool" + std::to_string(i);
      s.tool_success = true;
      s.output = "done";
    }
    s.content = kContents[i];
    s.tokens = 100 * (i + 1);
    t.steps.push_back(s);
  }
  return t;
}

SimulationResult simulate(const Trace& t, SimulationRequest request) {
  return simulate_trace(t, request, AnalysisOptions{}, SimilarityFn(word_jaccard));
}

TEST(Simulation, RemovalRenumbers) {
  const Trace t = ten_steps();
  const SimulationRequest request{{2, 3}, {}};
  std::vector<std::uint32_t> ids;
  const Trace projected = build_projected_trace(t, request, ids);
  // ids leads back to the source: ids[i] is the original id of projected.steps[i], whose own id is
  // renumbered from 1. With 2 and 3 gone, projected.steps[1] is original step 4, hence
  // kContents[3] below.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_EQ(projected.steps.size(), 8u);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(projected.steps[i].id, i + 1);
  EXPECT_EQ(projected.steps[1].content, kContents[3]);
  EXPECT_EQ(projected.trace_id, "t-sim-sim");
  EXPECT_EQ(projected.total_tokens, 5500u - 500u);

  const SimulationResult r = simulate(t, request);
  EXPECT_EQ(r.projected_steps, 8u);
  EXPECT_EQ(r.original_steps, 10u);
  EXPECT_EQ(r.simulated_step_ids, ids);
  EXPECT_EQ(r.original_tokens, 5500u);
  EXPECT_EQ(r.projected_tokens, 5000u);
  // Projected minus original, so a saving is negative: 5000 - 5500.
  EXPECT_EQ(r.token_delta, -500);
}

TEST(Simulation, MergeFoldsTheAbsorbedStep) {
  Trace t = ten_steps();
  // The expected 280 is below both 400 and 300, so a merge neither adds the two counts nor keeps
  // the first.
  t.steps[5].tokens = 400;
  t.steps[6].tokens = 300;
  std::vector<std::uint32_t> ids;
  const Trace projected = build_projected_trace(t, SimulationRequest{{}, {{6, 7}}}, ids);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 8, 9, 10}));
  ASSERT_EQ(projected.steps.size(), 9u);
  EXPECT_EQ(projected.steps[5].tokens, 280u);
  EXPECT_EQ(projected.steps[5].content, std::string(kContents[5]) + " [merged with step 7]");
  EXPECT_EQ(projected.steps[5].tool_name, t.steps[5].tool_name);
  EXPECT_EQ(projected.steps[6].content, kContents[7]);
}

// A merge needs two different steps that are both still present; otherwise it is skipped. Removal
// comes first: with 4 removed, the pair (4, 5) leaves 5 in place. For {1, 2} then {3, 2}, step 1
// takes in step 2, so the second pair has nothing to absorb and step 3 keeps its text.
TEST(Simulation, MergesWithoutEffect) {
  const Trace t = ten_steps();
  struct Case {
    const char* name;
    SimulationRequest request;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"keep id removed", {{4}, {{4, 5}}}, {1, 2, 3, 5, 6, 7, 8, 9, 10}},
      {"absorbed id removed", {{5}, {{4, 5}}}, {1, 2, 3, 4, 6, 7, 8, 9, 10}},
      {"no such step", {{}, {{4, 99}, {99, 4}}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"already absorbed", {{}, {{1, 2}, {3, 2}}}, {1, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"a step with itself", {{}, {{4, 4}}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> ids;
    const Trace projected = build_projected_trace(t, c.request, ids);
    EXPECT_EQ(ids, c.ids) << c.name;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const TraceStep& original = t.steps[ids[i] - 1];
      // Step 1 is the one real merge in the table, so its content carries the merge marker. The
      // case is picked out by its name, so renaming it there means changing it here too.
      const bool merged = std::string_view(c.name) == "already absorbed" && ids[i] == 1;
      if (!merged) {
        EXPECT_EQ(projected.steps[i].content, original.content) << c.name;
      }
    }
  }
}

TEST(Simulation, FourStepsLeftFallBack) {
  const Trace t = ten_steps();
  // Four remaining steps are too few to score: the projected score is 0, while counts, tokens and
  // ids are still filled in.
  const SimulationResult r = simulate(t, SimulationRequest{{1, 2, 3, 4, 5, 6}, {}});
  EXPECT_GT(r.original_tas, 0.0);
  EXPECT_EQ(r.projected_tas, 0.0);
  EXPECT_LT(r.tas_delta, 0.0);
  EXPECT_EQ(r.projected_steps, 4u);
  EXPECT_EQ(r.projected_tokens, 700u + 800u + 900u + 1000u);
  EXPECT_EQ(r.simulated_step_ids, (std::vector<std::uint32_t>{7, 8, 9, 10}));
}

TEST(Simulation, EmptyRequestReproducesTheOriginal) {
  const Trace t = ten_steps();
  const SimulationResult r = simulate(t, SimulationRequest{});
  // Exact zero is wanted: with nothing changed, both sides must score the same steps to the same
  // double.
  EXPECT_EQ(r.tas_delta, 0.0);
  EXPECT_EQ(r.token_delta, 0);
  EXPECT_EQ(r.original_tas, r.projected_tas);
  EXPECT_EQ(r.metric_deltas, MetricDeltas{});
  EXPECT_EQ(r.simulated_step_ids.size(), 10u);
}

TEST(Simulation, CallerTraceUnchanged) {
  const Trace t = ten_steps();
  simulate(t, SimulationRequest{{2}, {{4, 5}}});
  EXPECT_EQ(t, ten_steps());
}

TEST(Simulation, InvalidWeightsCompareFallbacks) {
  AnalysisOptions options;
  // A negative weight makes the options invalid, so both sides score 0. Token counts do not depend
  // on the weights: removing step 1 still gives -100.
  options.weights.srr = -1.0;
  const SimulationResult r =
      simulate_trace(ten_steps(), SimulationRequest{{1}, {}}, options, SimilarityFn(word_jaccard));
  EXPECT_EQ(r.original_tas, 0.0);
  EXPECT_EQ(r.projected_tas, 0.0);
  EXPECT_EQ(r.tas_delta, 0.0);
  EXPECT_EQ(r.token_delta, -100);
  EXPECT_EQ(r.metric_deltas, MetricDeltas{});
}

TEST(Simulation, ResultJsonForm) {
  // Filled by hand, since the written form is what matters: three ids stand beside a
  // projected_steps of 8.
  SimulationResult r;
  r.original_tas = 71.3;
  r.projected_tas = 75.0;
  r.tas_delta = 3.7;
  r.original_tokens = 5500;
  r.projected_tokens = 4800;
  r.token_delta = -700;
  r.original_steps = 10;
  r.projected_steps = 8;
  r.metric_deltas.srr = 0.125;
  r.metric_deltas.csd = -0.05;
  r.simulated_step_ids = {1, 4, 5};
  test::expect_golden_record("analysis/simulation/result", r);
}

}  // namespace
}  // namespace kf
