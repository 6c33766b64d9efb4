/*
 * Checks the figures that compute_trace_features derives from a trace, along with
 * estimate_text_tokens and tool_steps. Small builders make reasoning and tool steps, trace_of
 * joins them, and the tests read the resulting map by key. A missing key carries meaning: some
 * figures are left out, not set to zero, when the trace has no data for them. Figures are compared
 * with exact equality, so the expected values are spelled as divisions. One test checks the
 * stale-observation figure on seeded random traces against a direct search.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/trace_features.h"
#include "core/metrics/ccr.h"
#include "core/text/unicode.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::trace_of;

using Features = std::map<std::string, double>;

// Steps built with the default content count as revisits of each other: four of them give three
// revisits, a rate of 0.75.
TraceStep reasoning(std::uint32_t tokens, std::string content = "thinking about it") {
  TraceStep s;
  s.step_type = StepType::Reasoning;
  s.content = std::move(content);
  s.tokens = tokens;
  return s;
}

TraceStep tool(std::uint32_t tokens, std::string name, std::optional<std::string> output,
               std::string params = "") {
  TraceStep s;
  s.step_type = StepType::ToolCall;
  // The name has to be read here, before it is moved into tool_name below.
  s.content = "call " + name;
  s.tokens = tokens;
  s.tool_name = std::move(name);
  // Empty params leave tool_params unset, which differs from holding an empty JSON string.
  if (!params.empty()) s.tool_params = JsonValue(params);
  s.output = std::move(output);
  return s;
}

// The map iterates in key order, so the result is sorted and can be compared with an alphabetical
// list.
std::vector<std::string> keys(const Features& f) {
  std::vector<std::string> out;
  for (const auto& [k, v] : f) out.push_back(k);
  return out;
}

TEST(TraceFeatures, EmptyTrace) { EXPECT_TRUE(compute_trace_features(Trace{}).empty()); }

// The mean is 1000 / 4 = 250 tokens, scaled by 500 to 0.5. Keys about tool calls are absent, while
// the two obs_ figures are present as zero.
TEST(TraceFeatures, ReasoningOnlyGivesSixKeys) {
  const Features f = compute_trace_features(
      trace_of({reasoning(100), reasoning(200), reasoning(300), reasoning(400)}));
  EXPECT_EQ(f, (Features{{"mean_step_tokens_norm", 1000.0 / 4 / 500},
                         {"obs_gzip_compressibility", 0.0},
                         {"obs_token_share", 0.0},
                         {"reasoning_run_max", 1.0},
                         {"revisit_rate", 0.75},
                         {"step_count_norm", 4.0 / 60}}));
}

// A token total of zero is replaced by 1, so two steps give 1 / 2 / 500 and shares of the total
// have a nonzero divisor.
TEST(TraceFeatures, ZeroTokensUseOne) {
  const Features f = compute_trace_features(trace_of({reasoning(0), reasoning(0)}));
  EXPECT_EQ(f.at("mean_step_tokens_norm"), 1.0 / 2 / 500);
}

// The count is divided by 60 and capped: 30 steps give 0.5, and 90 would give 1.5 but stay at 1.0.
TEST(TraceFeatures, StepCountNorm) {
  struct Case {
    std::size_t steps;
    double norm;
  } cases[] = {{30, 0.5}, {60, 1.0}, {90, 1.0}};
  for (const Case& c : cases) {
    const Features f =
        compute_trace_features(trace_of(std::vector<TraceStep>(c.steps, reasoning(1))));
    EXPECT_EQ(f.at("step_count_norm"), c.norm) << c.steps;
  }
}

TEST(TraceFeatures, ToolStatistics) {
  // Four tool steps: the second search repeats the first call exactly, and
  // its observation repeats too; one tool step has an empty output.
  Trace t = trace_of({reasoning(100), tool(100, "search", "result A", "q1"),
                      tool(200, "search", "result A", "q1"), reasoning(50), reasoning(50),
                      tool(300, "fetch", "", "u"), tool(200, "fetch", " page ", "v")});
  // The steps hold 1000 tokens, 800 of them in tool steps. Only the second search repeats an
  // observation, so its 200 tokens make the repeated share, and the two adjacent 50-token steps
  // form the longest reasoning run.
  const Features f = compute_trace_features(t);
  EXPECT_EQ(keys(f), (std::vector<std::string>{
                         "mean_step_tokens_norm", "obs_gzip_compressibility", "obs_token_share",
                         "reasoning_run_max", "redundant_tool_call_rate", "repeated_obs_rate",
                         "revisit_rate", "step_count_norm", "tool_diversity"}));
  EXPECT_EQ(f.at("obs_token_share"), 800.0 / 1000);
  EXPECT_EQ(f.at("redundant_tool_call_rate"), 0.25);
  EXPECT_EQ(f.at("repeated_obs_rate"), 200.0 / 1000);
  EXPECT_EQ(f.at("reasoning_run_max"), 2.0 / 7);
  // Revisits: the repeated search and the second reasoning-only key twice.
  EXPECT_EQ(f.at("revisit_rate"), 3.0 / 7);
  EXPECT_EQ(f.at("tool_diversity"), 2.0 / 4);
  EXPECT_EQ(f.at("obs_gzip_compressibility"), 0.0);
}

// The first of the identical calls is not redundant, so three of them count as two out of four
// calls.
TEST(TraceFeatures, SameCallThreeTimes) {
  const Features f = compute_trace_features(
      trace_of({tool(1, "a", "x"), tool(1, "a", "x"), tool(1, "a", "x"), tool(1, "b", "y")}));
  EXPECT_EQ(f.at("redundant_tool_call_rate"), 2.0 / 4);
}

// Observations totalling fewer than 128 bytes give 0.0 without the formula, even for text as
// compressible as 127 equal letters. The joining line feed counts towards the floor.
TEST(TraceFeatures, GzipFloorAndFormula) {
  const std::string text127(127, 'a');
  EXPECT_EQ(
      compute_trace_features(trace_of({tool(1, "t", text127)})).at("obs_gzip_compressibility"),
      0.0);
  // Two observations of 63 and 64 bytes joined by a line feed: 128 bytes.
  const std::string a(63, 'a');
  const std::string b(64, 'a');
  const std::string joined = a + "\n" + b;
  const double expected =
      1.0 - static_cast<double>(*gzip_stream_length(joined)) / static_cast<double>(joined.size());
  EXPECT_GT(expected, 0.0);
  EXPECT_EQ(compute_trace_features(trace_of({tool(1, "t", a), tool(1, "t", b)}))
                .at("obs_gzip_compressibility"),
            expected);
}

// The observation sits at step 0 and holds 100 of the 400 tokens. It counts as stale only when a
// context at least three positions later contains it and it has at least 40 bytes.
TEST(TraceFeatures, StaleObservationNeedsThreeSteps) {
  const std::string obs = "0123456789012345678901234567890123456789";  // 40 bytes
  ASSERT_EQ(obs.size(), 40u);
  struct Case {
    const char* name;
    std::size_t context_at;  // position of the context that repeats it
    std::string observation;
    double stale;
  } cases[] = {
      {"three positions later", 3, obs, 100.0 / 400},
      {"right after", 1, obs, 0.0},
      {"two after", 2, obs, 0.0},
      {"39 bytes", 3, obs.substr(1), 0.0},
      {"empty output", 3, "", 0.0},
  };
  for (const Case& c : cases) {
    std::vector<TraceStep> steps = {tool(100, "read", c.observation), reasoning(100),
                                    reasoning(100), reasoning(100)};
    // Each step needs a context, since the stale figure is left out when fewer than half the steps
    // have one.
    for (TraceStep& s : steps) s.input_context = "context";
    steps[c.context_at].input_context = "earlier: " + obs + " and more";
    const Features f = compute_trace_features(trace_of(steps));
    EXPECT_EQ(f.at("stale_obs_retention"), c.stale) << c.name;
  }
}

// The stale search uses an index of the contexts; on random traces whose
// contexts embed observations at every byte offset it must agree with the
// plain search over every later context.
TEST(TraceFeatures, StaleSearchMatchesPlainSearch) {
  // A fixed seed makes failures repeatable. The unsigned multiplication wraps by definition, and
  // the shift drops the low bits, which are the weakest in this kind of generator.
  std::uint64_t seed = 12345;
  const auto next = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  const auto random_text = [&](std::size_t len) {
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s += "ab c"[next(4)];
    return s;
  };
  int rounds_with_stale = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<TraceStep> steps;
    const std::size_t n = 4 + next(12);
    for (std::size_t i = 0; i < n; ++i) {
      TraceStep s = next(2) == 0 ? tool(1 + next(100), "t", random_text(30 + next(30)))
                                 : reasoning(1 + next(100));
      // Giving each step a context makes the dereferences below valid. With at most 19 bytes, this
      // text cannot contain a 40-byte observation by itself.
      s.input_context = random_text(next(20));
      steps.push_back(s);
    }
    // Copy some observations, cut or whole, into later contexts.
    for (std::size_t k = 0; k < 4; ++k) {
      // Both positions are drawn freely, so a copy may land before its source or fewer than three
      // steps after it, where it must not count.
      const std::size_t from = next(n);
      const std::size_t to = next(n);
      if (!steps[from].output) continue;
      std::string piece = *steps[from].output;
      // A cut of one byte leaves a near miss, unless that byte was a blank that trimming removes
      // anyway.
      if (next(3) == 0) piece = piece.substr(next(2));
      *steps[to].input_context = random_text(next(9)) + piece + random_text(next(5));
    }
    double expected = 0.0;
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      total += steps[i].tokens;
      if (!steps[i].output) continue;
      // Trimming comes before the length check, so an observation of 41 bytes with two outer
      // blanks falls below the floor.
      const std::string_view obs = text::trim_white_space(*steps[i].output);
      if (obs.size() < 40) continue;
      for (std::size_t j = i + 3; j < n; ++j) {
        if (steps[j].input_context->find(obs) != std::string::npos) {
          expected += steps[i].tokens;
          // An observation adds its tokens once, however many later contexts repeat it.
          break;
        }
      }
    }
    const Features f = compute_trace_features(trace_of(steps));
    EXPECT_EQ(f.at("stale_obs_retention"), std::clamp(expected / total, 0.0, 1.0)) << round;
    if (expected > 0.0) ++rounds_with_stale;
  }
  // Without this check the comparison could pass on rounds that hold no stale observation at all.
  EXPECT_GT(rounds_with_stale, 20);
}

// Two contexts in four steps are enough, one in three is not. Growth from 50 to 200 words gives
// 150 / 200 = 0.75, and shrinking gives 0.0. An empty context still counts as present, unlike
// nullopt.
TEST(TraceFeatures, ContextKeysNeedHalfTheSteps) {
  const auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "w ";
    return s;
  };
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> contexts;
    std::optional<double> growth;
  } cases[] = {
      {"two of four, growing", {words(50), std::nullopt, words(200), std::nullopt}, 0.75},
      {"shrinking", {words(100), words(50)}, 0.0},
      {"one of three", {words(10), std::nullopt, std::nullopt}, std::nullopt},
      {"one step", {words(10)}, 0.0},
      {"empty contexts", {"", ""}, 0.0},
  };
  for (const Case& c : cases) {
    std::vector<TraceStep> steps;
    for (const auto& ctx : c.contexts) {
      steps.push_back(reasoning(10));
      steps.back().input_context = ctx;
    }
    const Features f = compute_trace_features(trace_of(steps));
    // Both context keys depend on the same condition, so they appear or vanish together.
    EXPECT_EQ(f.contains("stale_obs_retention"), c.growth.has_value()) << c.name;
    if (c.growth) {
      EXPECT_EQ(f.at("context_growth"), *c.growth) << c.name;
    } else {
      EXPECT_FALSE(f.contains("context_growth")) << c.name;
    }
  }
}

// The estimate is 1.3 per word. Words split at Unicode white space too, here the em space U+2003,
// and outer blanks add none.
TEST(TraceFeatures, EstimateTextTokens) {
  EXPECT_EQ(estimate_text_tokens(""), 0.0);
  EXPECT_EQ(estimate_text_tokens("  one\ttwo\u2003three  "), 1.3 * 3);
}

// A tool name is enough to qualify a step, whatever its type, and a tool call without output
// qualifies as well. The result points into the given vector in step order, so that vector must
// outlive it.
TEST(TraceFeatures, ToolStepsIncludeNamedStepsOfAnyType) {
  TraceStep named = reasoning(1);
  named.tool_name = "search";
  const std::vector<TraceStep> steps = {reasoning(1), named, tool(1, "x", std::nullopt)};
  const std::vector<const TraceStep*> tools = tool_steps(steps);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0], &steps[1]);
  EXPECT_EQ(tools[1], &steps[2]);
}

}  // namespace
}  // namespace kf
