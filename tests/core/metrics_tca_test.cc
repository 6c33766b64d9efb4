/*
 * Checks how failed tool calls in a trace are found, matched with a retry, scored and flagged. A
 * test lists CallSpec values, tca_trace_of turns them into steps, compute_tca derives the score
 * and the misfires, and annotate_tca_flags writes those misfires back onto the steps. The two
 * stages meet only in step ids, so some tests repeat an id or name a missing one to fix what the
 * lookup does then.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/metrics/tca.h"

namespace kf {
namespace {

// Filled by position, so the order of the fields matters; a row may stop early and take the
// defaults for the rest.
struct CallSpec {
  std::optional<std::string> tool = std::nullopt;
  std::optional<bool> success = std::nullopt;
  const char* error = nullptr;  // none when null
  std::uint32_t tokens = 10;
  StepType type = StepType::ToolCall;
};

CallSpec ok(const char* tool, std::uint32_t tokens = 10) { return {tool, true, nullptr, tokens}; }
CallSpec fail(const char* tool, std::uint32_t tokens = 10) {
  return {tool, false, nullptr, tokens};
}
CallSpec tca_think() { return {{}, {}, nullptr, 10, StepType::Reasoning}; }

// Steps get ids 1, 2, 3 ... in order.
Trace tca_trace_of(const std::vector<CallSpec>& specs) {
  Trace t;
  for (std::size_t k = 0; k < specs.size(); ++k) {
    TraceStep s;
    // Ids start at 1 while positions start at 0: expectations about misfires use ids, and those
    // that index t.steps use positions.
    s.id = static_cast<std::uint32_t>(k + 1);
    s.step_type = specs[k].type;
    s.content = "step";
    s.tool_name = specs[k].tool;
    s.tool_success = specs[k].success;
    // Null leaves the error absent, while an empty string sets a present, empty error, which still
    // counts as a failure.
    if (specs[k].error) s.tool_error = specs[k].error;
    s.tokens = specs[k].tokens;
    t.steps.push_back(std::move(s));
  }
  return t;
}

TEST(Tca, NoToolCallsScoresFullMarks) {
  // Without tool calls the score is 100 and the trace passes, rather than dividing zero by zero.
  EXPECT_EQ(compute_tca(Trace{}), (TcaResult{100.0, {}, 0, 0, true, 85.0}));
  // Other step types are ignored even with tool fields and a failure.
  const CallSpec failed_reasoning{"search", false, "boom", 10, StepType::Reasoning};
  EXPECT_EQ(compute_tca(tca_trace_of({tca_think(), failed_reasoning})),
            (TcaResult{100.0, {}, 0, 0, true, 85.0}));
}

// The score is the share of calls that did not fail, to one decimal, and reaching the target is
// enough: 17 of 20 is 85.0 and passes, 169 of 200 is 84.5 and does not.
TEST(Tca, ScoreRoundingAndPass) {
  struct Case {
    std::size_t calls;
    std::size_t failures;
    double score;
    bool pass;
  } cases[] = {
      {4, 1, 75.0, false}, {20, 3, 85.0, true}, {3, 1, 66.7, false},
      {7, 1, 85.7, true},  {1, 1, 0.0, false},  {200, 31, 84.5, false},
  };
  for (const Case& c : cases) {
    std::vector<CallSpec> specs;
    // Failures first, each with a distinct tool so nothing is a retry.
    for (std::size_t k = 0; k < c.calls; ++k) {
      const std::string tool = "tool_" + std::to_string(k);
      specs.push_back(k < c.failures ? CallSpec{tool, false} : CallSpec{tool, true});
    }
    const TcaResult r = compute_tca(tca_trace_of(specs));
    // Reads as successes over calls, such as "3/4" for the first row.
    const std::string name = std::to_string(c.calls - c.failures) + "/" + std::to_string(c.calls);
    EXPECT_EQ(r.total_tool_calls, c.calls) << name;
    EXPECT_EQ(r.successful_first_attempts, c.calls - c.failures) << name;
    EXPECT_EQ(r.misfires.size(), c.failures) << name;
    EXPECT_EQ(r.score, c.score) << name;
    EXPECT_EQ(r.pass, c.pass) << name;
    EXPECT_EQ(r.target, 85.0) << name;
  }
}

// A call fails when its success is false or when it carries an error, even beside a success of
// true. Neither being present counts as a success.
TEST(Tca, WhatCountsAsAFailure) {
  struct Case {
    const char* name;
    CallSpec spec;
    bool failed;
  } cases[] = {
      {"success false", {"x", false}, true},
      {"success true with an error", {"x", true, "timeout"}, true},
      {"success absent with an error", {"x", {}, "timeout"}, true},
      {"success false with an error", {"x", false, "timeout"}, true},
      {"success absent, no error", {"x", {}}, false},
      {"success true, no error", {"x", true}, false},
      {"empty error still counts", {"x", true, ""}, true},
  };
  for (const Case& c : cases) {
    const TcaResult r = compute_tca(tca_trace_of({c.spec}));
    ASSERT_EQ(r.misfires.size(), c.failed ? 1u : 0u) << c.name;
    if (c.failed) {
      // The misfire carries the step's error, and stays without one when success was simply false.
      EXPECT_EQ(r.misfires[0].error,
                (c.spec.error ? std::optional<std::string>(c.spec.error) : std::nullopt))
          << c.name;
    }
  }
}

// A retry is the first call with the same tool name among the next three tool calls; other step
// types do not use up the window but do take ids, hence retry step 7 in the reasoning row. Wasted
// tokens are those of the failed call plus those of its retry: 120 + 80 = 200, or 120 alone when
// the retry comes too late. The sum stops at the largest 32-bit value instead of wrapping.
TEST(Tca, RetryWindow) {
  struct Case {
    const char* name;
    std::vector<CallSpec> specs;  // the first step is the failed call
    std::optional<std::uint32_t> retry;
    std::uint32_t wasted;
  } cases[] = {
      {"third following call", {fail("search", 120), ok("a"), ok("b"), ok("search", 80)}, 4, 200},
      {"fourth following call is too late",
       {fail("search", 120), ok("a"), ok("b"), ok("c"), ok("search", 80)},
       {},
       120},
      {"reasoning steps do not count",
       {fail("search", 120), tca_think(), ok("a"), tca_think(), ok("b"), tca_think(),
        ok("search", 80)},
       7,
       200},
      {"first match wins", {fail("search", 5), ok("search", 6), ok("search", 7)}, 2, 11},
      {"outcome of the retry does not matter", {fail("search", 5), fail("search", 6)}, 2, 11},
      {"names compare byte for byte", {fail("search", 5), ok("Search", 6)}, {}, 5},
      {"no name retried by no name",
       {CallSpec{{}, false, nullptr, 5}, ok("a"), CallSpec{{}, true, nullptr, 6}},
       3,
       11},
      {"a name does not retry no name", {CallSpec{{}, false, nullptr, 5}, ok("a")}, {}, 5},
      {"wasted tokens saturate",
       {fail("search", std::numeric_limits<std::uint32_t>::max()), ok("search", 2)},
       2,
       std::numeric_limits<std::uint32_t>::max()},
  };
  for (const Case& c : cases) {
    const TcaResult r = compute_tca(tca_trace_of(c.specs));
    ASSERT_GE(r.misfires.size(), 1u) << c.name;
    // The retry may fail and be a misfire too, so only the first entry, the one for step 1, is
    // compared.
    const ToolMisfire& m = r.misfires[0];
    EXPECT_EQ(m.failed_step, 1u) << c.name;
    EXPECT_EQ(m.retry_step, c.retry) << c.name;
    EXPECT_EQ(m.wasted_tokens, c.wasted) << c.name;
    // An absent tool name is reported as an empty one.
    EXPECT_EQ(m.tool_name, c.specs[0].tool.value_or("")) << c.name;
  }
}

// Step 2 is both the retry of step 1 and a failure of its own, retried at step 4. Its 20 tokens
// therefore count twice: 10 + 20 = 30 and 20 + 30 = 50.
TEST(Tca, RetryThatFailsAgainIsASecondMisfire) {
  const TcaResult r = compute_tca(
      tca_trace_of({fail("search", 10), fail("search", 20), ok("a"), ok("search", 30)}));
  ASSERT_EQ(r.misfires.size(), 2u);
  EXPECT_EQ(r.misfires[0], (ToolMisfire{1, 2, "search", {}, 30}));
  EXPECT_EQ(r.misfires[1], (ToolMisfire{2, 4, "search", {}, 50}));
  // Steps 3 and 4 did not fail. Step 4 counts although it is a retry, so the score is 2 / 4 =
  // 50.0.
  EXPECT_EQ(r.successful_first_attempts, 2u);
  EXPECT_EQ(r.score, 50.0);
}

TEST(Tca, FlagDetails) {
  // Step 1 is retried at step 2. For step 2 the next three calls are a, b and c, so the search at
  // step 6 comes too late and gets no Retry flag. The nameless call and fetch have no match after
  // them.
  Trace t = tca_trace_of({fail("search"), fail("search"), ok("a"), ok("b"), ok("c"), ok("search"),
                          CallSpec{{}, false}, CallSpec{"fetch", {}, "HTTP 500"}});
  t.steps[2].flags.push_back(StepFlag::Redundant);
  t.steps[2].flag_details.push_back("earlier");
  t.steps[2].id = 8;  // the first step with id 8 is flagged, not the last one
  // Misfires are applied in order: the first puts Retry on step 2 before that step's own Misfire,
  // which fixes the order expected at position 1.
  annotate_tca_flags(t.steps, compute_tca(t));
  struct Expect {
    std::size_t position;
    std::vector<StepFlag> flags;
    std::vector<std::string> details;
  } expected[] = {
      {0, {StepFlag::Misfire}, {"wrong params for search, retried at step 2"}},
      {1,
       {StepFlag::Retry, StepFlag::Misfire},
       {"correction of step 1", "search failed; no same-tool retry (agent pivoted or abandoned)"}},
      {2,
       {StepFlag::Redundant, StepFlag::Misfire},
       {"earlier", "fetch failed; no same-tool retry (agent pivoted or abandoned)"}},
      {5, {}, {}},
      {6, {StepFlag::Misfire}, {" failed; no same-tool retry (agent pivoted or abandoned)"}},
      {7, {}, {}},
  };
  for (const Expect& e : expected) {
    EXPECT_EQ(t.steps[e.position].flags, e.flags) << e.position;
    EXPECT_EQ(t.steps[e.position].flag_details, e.details) << e.position;
  }
}

TEST(Tca, FlagsSkipMissingSteps) {
  Trace t = tca_trace_of({ok("a")});
  TcaResult r;
  // The failed step and the retry are looked up separately. Step 7 does not exist, yet its retry,
  // step 1, is still flagged; step 9 does not exist, yet the text for step 1 still names it.
  r.misfires = {ToolMisfire{7, 1, "a", {}, 0}, ToolMisfire{1, 9, "a", {}, 0}};
  annotate_tca_flags(t.steps, r);
  EXPECT_EQ(t.steps[0].flags, (std::vector<StepFlag>{StepFlag::Retry, StepFlag::Misfire}));
  EXPECT_EQ(
      t.steps[0].flag_details,
      (std::vector<std::string>{"correction of step 7", "wrong params for a, retried at step 9"}));
}

}  // namespace
}  // namespace kf
