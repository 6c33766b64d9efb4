// The artifact set's pure parts: sibling names, the coach Markdown (golden
// files), the waste-signal order, the summary object and the sanitiser.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/analysis/artifacts.h"
#include "core/json/json_writer.h"
#include "support/golden.h"

namespace kf {
namespace {

// The last extension of the final component is swapped for the suffix, so "out/a.b.trace.json"
// loses ".json" and keeps "a.b.trace". Where no usable stem is left, "trace" stands in for it. The
// rows with ".." keep the whole path as the directory, while the row with stray bytes keeps "out/"
// and replaces the name.
TEST(ArtifactPaths, SiblingNames) {
  struct Case {
    std::string path;
    std::string_view suffix;
    std::string expected;
  } cases[] = {
      {"out/a.b.trace.json", kCoachArtifactSuffix, "out/a.b.trace.coach.md"},
      {"runs/a.trace.json", kReportArtifactSuffix, "runs/a.trace.report.json"},
      {"x.json", kSummaryArtifactSuffix, "x.summary.json"},
      {"/abs/x.json", kFixesArtifactSuffix, "/abs/x.fixes.json"},
      {"/x.json", kFixesArtifactSuffix, "/x.fixes.json"},
      // A leading dot alone is no extension; a final dot goes.
      {"out/.hidden", kReportArtifactSuffix, "out/.hidden.report.json"},
      {"out/a.", kReportArtifactSuffix, "out/a.report.json"},
      {"out/noext", kReportArtifactSuffix, "out/noext.report.json"},
      // Trailing separators and "." components do not count.
      {"out/x.json/", kReportArtifactSuffix, "out/x.report.json"},
      {"out/x.json/.", kReportArtifactSuffix, "out/x.report.json"},
      // No file name: appended.
      {"out/..", kReportArtifactSuffix, "out/../trace.report.json"},
      {"out/../", kReportArtifactSuffix, "out/../trace.report.json"},
      {"", kReportArtifactSuffix, "trace.report.json"},
      // A stem that is not text.
      {"out/\xff\xfe.json", kCoachArtifactSuffix, "out/trace.coach.md"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(artifact_path_for(c.path, c.suffix), c.expected) << c.path;
  }
}

// artifact_stem shares its fallback with the sibling names: ".." and a stem that is not valid
// UTF-8 both give "trace". path_parent drops a doubled separator but keeps the root "/", and it
// tells a bare name (empty parent) from "./c.json" (parent ".").
TEST(ArtifactPaths, StemAndParent) {
  EXPECT_EQ(artifact_stem("dir/session.jsonl"), "session");
  EXPECT_EQ(artifact_stem("dir/.."), "trace");
  // The byte C3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the stem is not
  // text even though its other bytes are ASCII.
  EXPECT_EQ(artifact_stem("a\xc3(.json"), "trace");
  EXPECT_EQ(path_parent("a/b/c.json"), "a/b");
  EXPECT_EQ(path_parent("a//c.json"), "a");
  EXPECT_EQ(path_parent("/c.json"), "/");
  EXPECT_EQ(path_parent("c.json"), "");
  EXPECT_EQ(path_parent("./c.json"), ".");
  EXPECT_EQ(path_join("out", "a.trace.json"), "out/a.trace.json");
  EXPECT_EQ(path_join("out/", "a.trace.json"), "out/a.trace.json");
  // An empty directory adds no separator; "/a.trace.json" would turn a relative name into one at
  // the root.
  EXPECT_EQ(path_join("", "a.trace.json"), "a.trace.json");
}

IngestQuality quality_with_warnings() {
  IngestQuality q;
  q.format = "langsmith";
  q.token_coverage = 0.875;  // 87.5 rounds to the even 88
  q.content_coverage = 0.25;
  q.step_count = 7;
  // Both flags are set because they are separate inputs: the no-fixes variant below clears
  // degraded_ingest and the warnings but leaves this one on.
  q.degraded = true;
  q.degraded_ingest = true;
  q.warnings = {"3 of 7 steps have no token counts", "content is placeholder text"};
  return q;
}

// A report with every coach section: ingest quality, seven normalised values
// (five shown) and two fixes, one with a system-prompt instruction.
TraceReport coach_report() {
  TraceReport r;
  r.trace_id = "run-42";
  r.agent_name = "planner";
  r.framework = "langsmith";
  r.total_tokens = 12345;
  r.score.score = 72.5;  // shown as 72 (ties to even)
  r.score.grade = Grade::Good;
  r.savings.tokens_saved = 321;
  // Waste is one minus the value, so the five shown are srr 0.9, isr and rda 0.4 each, tca 0.25
  // and cce 0.1; tur (0.05) and ldi (0.0) drop out. The equal isr and rda values also exercise the
  // tie rule.
  r.score.metric_normalised = {{"cce", 0.9}, {"isr", 0.6},  {"ldi", 1.0}, {"rda", 0.6},
                               {"srr", 0.1}, {"tca", 0.75}, {"tur", 0.95}};
  Fix prompt;
  prompt.fix_type = FixType::VerbosityReduction;
  prompt.target = "system_prompt";
  // By the rules of system_prompt_text the instruction here is "Answer in short sentences.",
  // without the padding inside the quotes or the remark after them.
  prompt.patch = "Add to system prompt: \"  Answer in short sentences.  \" (saves words)";
  prompt.estimated_token_savings = 120;
  prompt.risk = FixRisk::Safe;
  Fix tool;
  tool.fix_type = FixType::ToolSchema;
  tool.target = "search";
  // This patch has no "Add to system prompt" marker, so it holds no instruction to extract.
  tool.patch = "Validate the query before calling search.";
  tool.estimated_token_savings = 40;
  tool.risk = FixRisk::NeedsReview;
  r.fixes = {prompt, tool};
  RunManifest m;
  m.ingest_quality = quality_with_warnings();
  r.manifest = m;
  return r;
}

TEST(CoachMarkdown, Golden) {
  const TraceReport full = coach_report();
  test::expect_golden(
      "core/coach/full.coach.md",
      write_coach_markdown(full, "out/run.trace.json", "out/run.trace.fixes.json", "Coach"));

  // Editing through the two dereferences relies on coach_report filling both the manifest and its
  // ingest quality. Both stay present here, so this text differs from the bare one below, which
  // has neither.
  TraceReport no_fixes = coach_report();
  no_fixes.fixes.clear();
  no_fixes.manifest->ingest_quality->warnings.clear();
  no_fixes.manifest->ingest_quality->degraded_ingest = false;
  test::expect_golden("core/coach/no_fixes.coach.md",
                      write_coach_markdown(no_fixes, "run.json", "run.fixes.json", "Passive"));

  // Without a manifest, and with a manifest that has no ingest quality, the
  // Mode line's empty line leads straight to the waste signals.
  TraceReport bare = coach_report();
  bare.manifest.reset();
  bare.score.metric_normalised.clear();
  const std::string text = write_coach_markdown(bare, "t.json", "t.fixes.json", "Coach");
  test::expect_golden("core/coach/no_manifest.coach.md", text);
  // An engaged but empty manifest has to give the same bytes as no manifest, so the text is
  // compared with the earlier one and needs no golden file of its own.
  bare.manifest = RunManifest{};
  EXPECT_EQ(write_coach_markdown(bare, "t.json", "t.fixes.json", "Coach"), text);
}

// The byte FF never occurs in UTF-8. Both places that print a path, the Trace line and the apply
// command, must show U+FFFD (EF BF BD) in its place, so that the Markdown stays valid text.
TEST(CoachMarkdown, PathsShownAsDisplayText) {
  const std::string text =
      write_coach_markdown(coach_report(), "out/\xff.json", "out/\xff.fixes.json", "Coach");
  EXPECT_NE(text.find("- Trace: `out/\xEF\xBF\xBD.json`\n"), std::string::npos);
  EXPECT_NE(text.find("kestrelfin apply out/\xEF\xBF\xBD.fixes.json --to CLAUDE.md\n"),
            std::string::npos);
}

// Waste is one minus the value, held within 0 and 1, and the largest comes first. Equal wastes are
// ordered by metric name; "b" is passed before "a" so that a sort which merely kept the input
// order would fail.
TEST(WasteSignals, OrderAndClamp) {
  const auto three = top_waste_signals({{"b", 0.6}, {"a", 0.6}, {"z", 0.1}}, 5);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].metric, "z");
  EXPECT_EQ(three[1].metric, "a");
  EXPECT_EQ(three[2].metric, "b");
  EXPECT_DOUBLE_EQ(three[0].waste, 0.9);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One minus 1.5 is -0.5 and becomes 0; one minus -0.5 is 1.5 and becomes 1. NaN compares false
  // with every number, which would upset a plain sort, so its place at the end is pinned while its
  // waste is left unchecked.
  const auto clamped = top_waste_signals({{"hi", 1.5}, {"lo", -0.5}, {"nan", nan}}, 5);
  ASSERT_EQ(clamped.size(), 3u);
  EXPECT_EQ(clamped[0].metric, "lo");
  EXPECT_EQ(clamped[0].waste, 1.0);
  EXPECT_EQ(clamped[1].metric, "hi");
  EXPECT_EQ(clamped[1].waste, 0.0);
  EXPECT_EQ(clamped[2].metric, "nan");

  TraceReport r;
  // The same out-of-range values must reach the Markdown already clamped. The blank line in the
  // expected text shows that the list ends after the two signals and is not padded to five.
  r.score.metric_normalised = {{"hi", 1.5}, {"lo", -0.5}};
  const std::string text = write_coach_markdown(r, "t", "f", "Coach");
  EXPECT_NE(text.find("- `lo` waste score: 100.0%\n- `hi` waste score: 0.0%\n\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(top_waste_signals({}, 5).empty());
}

// The saving of 321 comes from the report's savings, not from adding up the two fixes (120 + 40 =
// 160). The score keeps its fraction here, whereas the Markdown rounds it to a whole number.
TEST(ArtifactSummary, MembersInByteOrder) {
  TraceReport r = coach_report();
  r.score.score = 72.25;
  const std::string expected = R"({
  "agent_name": "planner",
  "coach": "o/t.coach.md",
  "estimated_tokens_saved": 321,
  "fix_count": 2,
  "fixes": "o/t.fixes.json",
  "framework": "langsmith",
  "grade": "GOOD",
  "report": "o/t.report.json",
  "schema_version": "kestrelfin-summary/v1",
  "tas_score": 72.25,
  "total_tokens": 12345,
  "trace": "o/t.json",
  "trace_id": "run-42",
  "validated": false,
  "validation_status": "projected_only"
})";
  EXPECT_EQ(json::to_pretty_text(build_artifact_summary(r, "o/t.json", "o/t.report.json",
                                                        "o/t.fixes.json", "o/t.coach.md")),
            expected);

  // JSON has no number for NaN or infinity, so such a score is written as null. The same pass
  // checks that an empty fix list counts as 0 and that a path which is not text is repaired to
  // U+FFFD.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    r.score.score = bad;
    r.fixes.clear();
    const JsonValue s = build_artifact_summary(r, "\xff", "b", "c", "d");
    EXPECT_TRUE(s["tas_score"].is_null()) << bad;
    EXPECT_EQ(s["fix_count"], 0u);
    EXPECT_EQ(s["trace"], "\xEF\xBF\xBD");
  }
}

// Characters outside the kept set become one "_" each, counted by character and not by byte, so
// the two-byte accented letter gives a single "_". Runs of white space, Unicode kinds included,
// shrink to one space and the ends are trimmed; if nothing is left, the fallback is returned.
TEST(SanitizeCoachText, Cases) {
  struct Case {
    // The literals with U+2028 and U+0085 are split in the table because a hex escape takes in
    // every hex digit that follows: "\xa8b" would be read as one escape.
    std::string text;
    std::string expected;
  } cases[] = {
      {"  goal_anchor\tneeds_review  ", "goal_anchor needs_review"},
      {"a*b", "a_b"},
      {"\xc3\xa9", "_"},  // one accented letter
      {"\xff", "_"},      // a stray byte
      {"", "FALLBACK"},
      {" \t\r\n\xc2\xa0\xe3\x80\x80 ", "FALLBACK"},  // only white space, U+00A0 and U+3000
      {"a\xe2\x80\xa8"
       "b\xc2\x85"
       "c",
       "a b c"},  // U+2028, U+0085
      {"keep-./_ AZaz09", "keep-./_ AZaz09"},
      {std::string(200, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + "  y", std::string(79, 'x') + " "},
  };
  // The last row fixes the order of the steps. 79 x's, two spaces and "y" first shrink to 81
  // characters, and the cut at 80 then leaves a trailing space, so trimming happens before the cut
  // and is not repeated after it.
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_coach_text(c.text, "FALLBACK"), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace kf
