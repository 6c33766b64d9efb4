/*
 * Checks compute_tur, which divides the tokens of useful steps by the trace's total and compares
 * the share with a target that depends on the tool calls. Flags on a step reduce the tokens it
 * contributes. The total is the recorded one when it is set, otherwise the sum over the steps, and
 * the tests cover what happens when the two disagree. Expected results list score, useful, total
 * and wasted tokens, pass and target.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/metrics/tur.h"

namespace kf {
namespace {

TraceStep tur_step(std::uint32_t tokens, std::vector<StepFlag> flags = {},
                   StepType type = StepType::Reasoning) {
  TraceStep s;
  s.tokens = tokens;
  s.flags = std::move(flags);
  s.step_type = type;
  return s;
}

TEST(Tur, ZeroTokensIsBestWithToolTarget) {
  const TurResult r = compute_tur(Trace{});
  EXPECT_EQ(r, (TurResult{1.0, 0, 0, 0, true, 0.35}));
}

TEST(Tur, RecordedTotalWithoutStepsFails) {
  Trace t;
  t.total_tokens = 500;
  EXPECT_EQ(compute_tur(t), (TurResult{0.0, 0, 500, 500, false, 0.7}));
}

// The redundant step gives nothing, so 400 of 600 tokens are useful, 0.667. That passes the lower
// target, used when two of the three steps are tool calls, and fails 0.7.
TEST(Tur, RedundantStepAndTargetByToolCalls) {
  struct Case {
    const char* name;
    int tool_calls;
    double target;
    bool pass;
  } cases[] = {{"two tool calls", 2, 0.35, true}, {"one tool call", 1, 0.7, false}};
  for (const Case& c : cases) {
    Trace t;
    t.steps = {tur_step(100), tur_step(200, {StepFlag::Redundant}), tur_step(300)};
    for (int i = 0; i < c.tool_calls; ++i) t.steps[i].step_type = StepType::ToolCall;
    const TurResult r = compute_tur(t);
    EXPECT_EQ(r, (TurResult{0.667, 400, 600, 200, c.pass, c.target})) << c.name;
  }
}

// When several flags apply, the smallest weight wins, in whatever order they are listed. Fractions
// are cut off: half of 5 tokens counts as 2, and 0.3 of 5 as 1.
TEST(Tur, StepWeightsByFlag) {
  struct Case {
    const char* name;
    std::uint32_t tokens;
    std::vector<StepFlag> flags;
    std::uint32_t useful;
  } cases[] = {
      {"over depth truncates", 5, {StepFlag::OverDepth}, 1},
      {"context bloat truncates", 5, {StepFlag::ContextBloat}, 2},
      {"redundant wins over bloat", 10, {StepFlag::ContextBloat, StepFlag::Redundant}, 0},
      {"loop", 10, {StepFlag::Loop}, 0},
      {"misfire", 10, {StepFlag::Misfire}, 0},
      {"over depth wins over bloat", 10, {StepFlag::ContextBloat, StepFlag::OverDepth}, 3},
      {"loop start counts in full", 10, {StepFlag::LoopStart}, 10},
      {"retry counts in full", 10, {StepFlag::Retry}, 10},
      {"reformulation counts in full", 10, {StepFlag::Reformulation}, 10},
  };
  for (const Case& c : cases) {
    Trace t;
    t.steps = {tur_step(c.tokens, c.flags), tur_step(100)};
    const TurResult r = compute_tur(t);
    EXPECT_EQ(r.useful_tokens, c.useful + 100) << c.name;
    EXPECT_EQ(r.wasted_tokens, c.tokens - c.useful) << c.name;
  }
}

// The score is not capped at 1: 800 / 500 = 1.6. Wasted tokens stop at 0, where an unsigned 500 -
// 800 would wrap.
TEST(Tur, RecordedTotalBelowStepSum) {
  Trace t;
  t.total_tokens = 500;
  t.steps = {tur_step(400), tur_step(400)};
  EXPECT_EQ(compute_tur(t), (TurResult{1.6, 800, 500, 0, true, 0.7}));
}

TEST(Tur, PassDecidedOnUnroundedValue) {
  // 6999 / 10000 rounds to 0.7 but stays below the target.
  Trace t;
  t.steps = {tur_step(6999), tur_step(3001, {StepFlag::Loop})};
  const TurResult r = compute_tur(t);
  EXPECT_EQ(r.score, 0.7);
  EXPECT_FALSE(r.pass);
}

// The steps add up to 6,000,000,000, beyond 32 bits; a wrapped sum would be 1,705,032,704.
TEST(Tur, UsefulSumSaturates) {
  Trace t;
  t.total_tokens = 10;
  t.steps = {tur_step(3'000'000'000u), tur_step(3'000'000'000u)};
  const TurResult r = compute_tur(t);
  EXPECT_EQ(r.useful_tokens, 4294967295u);
  EXPECT_EQ(r.wasted_tokens, 0u);
}

}  // namespace
}  // namespace kf
