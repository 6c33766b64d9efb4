/*
 * Checks how a trace is scored by the share of its steps that carry token counts and real content,
 * and when a poor share marks the ingest as degraded. Hand-built steps go to is_placeholder_step
 * one at a time, or as a trace to the two assess functions, of which one takes the framework from
 * the trace and the other as an argument. Shares are compared with exact equality, so they must
 * come back already rounded to three decimals.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/analysis/ingest_quality_assessment.h"

namespace kf {
namespace {

TraceStep quality_step(std::string content, std::uint32_t tokens,
                       std::optional<std::string> tool = std::nullopt) {
  TraceStep s;
  s.content = std::move(content);
  s.tokens = tokens;
  s.tool_name = std::move(tool);
  return s;
}

// With no steps there is nothing to divide by: both coverages come out as 1.0, both bad shares as
// 0.0, and the trace is not degraded.
TEST(IngestQuality, EmptyTrace) {
  Trace t;
  t.framework = "langsmith";
  const IngestQuality q = assess_trace_ingest_quality(t);
  EXPECT_EQ(q, (IngestQuality{"langsmith", 1.0, 1.0, 0, 0.0, 0.0, false, false, {}}));
}

// Fewer than three words make a placeholder. The row with U+2003 and U+3000 holds three words; a
// split on ASCII blanks alone would see one and flip the result.
TEST(IngestQuality, PlaceholderSteps) {
  struct Case {
    const char* name;
    TraceStep step;
    bool placeholder;
  } cases[] = {
      {"content is the tool name", quality_step("search", 10, "search"), true},
      {"tool name with blanks around", quality_step("  search\n", 10, "search"), true},
      {"three words", quality_step("Fetched the page", 10, "search"), false},
      {"two words", quality_step("OK done", 10), true},
      {"white space only", quality_step(" \t\u00a0\n", 10), true},
      {"empty", quality_step("", 10), true},
      {"unicode white space separates words", quality_step("a\u2003b\u3000c", 10), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_placeholder_step(c.step), c.placeholder) << c.name;
}

// A zero-token share of exactly 0.5 is still accepted, 0.6 is not. For {0, 0, 5} the share 2/3 is
// stored as 0.667, its complement as 0.333, and the warning prints 67%.
TEST(IngestQuality, ShareThresholds) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> tokens;  // a step per entry, content long enough
    double zero_pct;
    double token_coverage;
    bool degraded;
    std::vector<std::string> warnings;
  } cases[] = {
      {"half zero is not degraded", {0, 0, 5, 5}, 0.5, 0.5, false, {}},
      {"three of five",
       {0, 0, 0, 5, 5},
       0.6,
       0.4,
       true,
       {"60% of parsed steps have zero token counts"}},
      {"two of three",
       {0, 0, 5},
       0.667,
       0.333,
       true,
       {"67% of parsed steps have zero token counts"}},
  };
  for (const Case& c : cases) {
    Trace t;
    for (std::uint32_t tok : c.tokens) t.steps.push_back(quality_step("one two three", tok));
    const IngestQuality q = assess_ingest_quality("native", t);
    EXPECT_EQ(q.zero_token_pct, c.zero_pct) << c.name;
    EXPECT_EQ(q.token_coverage, c.token_coverage) << c.name;
    EXPECT_EQ(q.degraded, c.degraded) << c.name;
    EXPECT_EQ(q.degraded_ingest, c.degraded) << c.name;
    EXPECT_EQ(q.warnings, c.warnings) << c.name;
    EXPECT_EQ(q.step_count, c.tokens.size()) << c.name;
    EXPECT_EQ(q.content_coverage, 1.0) << c.name;
  }
}

TEST(IngestQuality, BothWarningsZeroTokensFirst) {
  Trace t;
  t.framework = "otel";
  // Two of the three steps lack tokens and the same two are too short, so both shares are 2/3. The
  // warnings are compared as a list, which fixes their order too.
  t.steps = {quality_step("x", 0), quality_step("search", 0, "search"), quality_step("a b c d", 3)};
  const IngestQuality q = assess_trace_ingest_quality(t);
  EXPECT_EQ(q, (IngestQuality{"otel",
                              0.333,
                              0.333,
                              3,
                              0.667,
                              0.667,
                              true,
                              true,
                              {"67% of parsed steps have zero token counts",
                               "67% of parsed steps have placeholder or very short content"}}));
}

TEST(IngestQuality, WarningPercentTiesToEven) {
  // 5 of 8 steps: 62.5% prints as 62 (exact tie to the even digit).
  Trace t;
  // No step has zero tokens, so the content warning must stand alone in the list.
  for (int i = 0; i < 8; ++i) t.steps.push_back(quality_step(i < 5 ? "" : "one two three", 1));
  const IngestQuality q = assess_ingest_quality("native", t);
  EXPECT_EQ(q.placeholder_content_pct, 0.625);
  EXPECT_EQ(q.content_coverage, 0.375);
  EXPECT_EQ(q.warnings,
            std::vector<std::string>{"62% of parsed steps have placeholder or very short content"});
}

}  // namespace
}  // namespace kf
