// The compare command: the trend row, the regression filter and rows, the
// text and JSON reports, and the gate and its exit code end to end.
#include "cli/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// The tests go from the smallest piece outwards: one printed row and the regression filter on
// plain numbers, then hand-built reports passed through compare_reports and print_comparison_text,
// then the whole command through run_cli. Text is read back from a Console, which captures
// standard output and standard error apart, so a test can tell the report from the gate message.
// The command tests share a fixture that writes a target trace differing from the baseline in one
// tool call, and they depend on that change moving only one metric past the default threshold.
TEST(MetricTrendRow, DirectionWordAndLayout) {
  // The tail is the direction word and the signed delta. The word is chosen from the unrounded
  // delta with a strict bound of 0.01: 0.01 gives "=", while 0.0101 gives "up" although both print
  // as +0.010. NaN is neither above nor below a bound and shows as "=".
  struct Case {
    double delta;
    const char* tail;
  } cases[] = {
      {0.0, "=  +0.000"},          {0.01, "=  +0.010"},      {0.0101, "up  +0.010"},
      {-0.01, "=  -0.010"},        {-0.011, "down  -0.011"}, {-0.25, "down  -0.250"},
      {std::nan(""), "=     NaN"},
  };
  for (const auto& c : cases) {
    Console console;
    // The delta is handed in and printed as given, not worked out from the two scores: 0.5 and
    // 0.25 stay the same in every case while the delta varies.
    print_metric_trend_row(console, "SRR", 0.5, 0.25, c.delta);
    EXPECT_EQ(console.captured_out(),
              std::string("SRR          0.500       0.250  ") + c.tail + "\n")
        << c.delta;
  }
}

// The threshold is in percentage points and the changes are fractions, so 10.0 stands for -0.1. A
// change of exactly -0.1 is kept out and -0.1001 is listed.
TEST(CollectRegressions, StrictlyBelowTheNegatedThreshold) {
  // The list mixes a rise, a NaN and drops of several sizes. NaN compares false with everything,
  // so TCA is in none of the expected lists, and the metrics that are listed keep this input
  // order.
  const std::vector<MetricChange> changes = {{"SRR", -0.1}, {"LDI", -0.1001}, {"TCA", std::nan("")},
                                             {"TUR", 0.5},  {"CCE", -0.0001}, {"RDA", -0.3}};
  struct Case {
    // At 0.0 even a drop of 0.0001 counts; at 50.0 nothing does, since the largest drop here is
    // 0.3.
    double threshold;
    std::vector<MetricChange> expected;
  } cases[] = {
      {10.0, {{"LDI", -0.1001}, {"RDA", -0.3}}},
      {0.0, {{"SRR", -0.1}, {"LDI", -0.1001}, {"CCE", -0.0001}, {"RDA", -0.3}}},
      {50.0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_regressions(changes, c.threshold), c.expected) << c.threshold;
  }
  // Keys come out sorted, so "delta" precedes "metric" although the metric is given first.
  EXPECT_EQ(json::to_compact_text(regression_row_json({"TCA", -0.25})),
            R"({"delta":-0.25,"metric":"TCA"})");
  // JSON has no way to write infinity, so a delta that is not finite becomes null and the row
  // stays valid JSON.
  EXPECT_EQ(
      json::to_compact_text(regression_row_json({"TCA", -std::numeric_limits<double>::infinity()})),
      R"({"delta":null,"metric":"TCA"})");
}

// Two reports made here differ only in id, tas and tca, so TCA is the one metric that can regress
// between them. The grade stays Fair whatever tas is.
TraceReport scored(const char* id, double tas, double tca) {
  TraceReport r;
  r.trace_id = id;
  r.score.score = tas;
  r.score.grade = Grade::Fair;
  r.total_tokens = 1000;
  r.score.tca.score = tca;
  r.score.tur.score = 0.9;  // above 0.7: both normalise to 1
  r.score.rda.score = 1.5;  // compared unscaled
  return r;
}

TEST(CompareReports, TextWithRegressionsAtAnUnroundedThreshold) {
  // TCA goes from 90 to 70, a change of -0.20 once scaled, which is beyond -0.124.
  const Comparison c =
      compare_reports(scored("base", 70.0, 90.0), scored("next", 64.5, 70.0), 12.4);
  ASSERT_EQ(c.regressions.size(), 1u);
  EXPECT_EQ(c.changes[3].change, 0.0);  // TUR capped on both sides
  Console console;
  // The threshold is passed a second time for the heading, so it has to be the value the
  // regressions were picked with. The heading rounds it: 12.4 prints as 12%.
  print_comparison_text(console, c, 12.4);
  const std::string& out = console.captured_out();
  // Each line is looked for separately, so their order is not checked here.
  for (const char* line : {"Baseline: base | TAS 70.0 [FAIR]\n",
                           "Target:   next | TAS 64.5 [FAIR]\n", "TAS delta:    down 5.5\n",
                           "Token delta:  down 0\n", "RDA          1.500       1.500  =  +0.000\n",
                           "RESULT: Target is LESS efficient (-5.5 TAS), but TCA regressed: "
                           "the gate fails\n\n",
                           "REGRESSIONS (> 12% drop):\n",
                           "  [REGRESSION] TCA: 20.0% drop - investigate this metric\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // The TAS difference is 71.25 - 70.0 = 1.25, which binary holds exactly; at one decimal the tie
  // goes to the even digit, hence +1.2 below and not +1.3.
  TraceReport more = scored("next", 71.25, 90.0);
  more.total_tokens = 1200;
  Console better;
  print_comparison_text(better, compare_reports(scored("base", 70.0, 90.0), more, 10.0), 10.0);
  EXPECT_NE(better.captured_out().find("Token delta:  up 200\n"), std::string::npos);
  // Checking the end of the text also proves that no regression section follows the result when
  // nothing regressed.
  EXPECT_TRUE(better.captured_out().ends_with("RESULT: Target is MORE efficient (+1.2 TAS)\n"))
      << better.captured_out();

  // A higher score with a metric that fell fails the gate: the verdict says
  // which metric failed it rather than reading as a pass.
  TraceReport higher = scored("next", 88.5, 60.0);
  Console mixed;
  print_comparison_text(mixed, compare_reports(scored("base", 70.0, 90.0), higher, 10.0), 10.0);
  EXPECT_NE(mixed.captured_out().find("RESULT: Target is MORE efficient (+18.5 TAS), but TCA "
                                      "regressed: the gate fails\n"),
            std::string::npos)
      << mixed.captured_out();
}

class CompareCommand : public ::testing::Test {
 protected:
  // The setup is in a constructor, where the ASSERT macros cannot be used because they return from
  // the function; hence EXPECT.
  CompareCommand() {
    baseline_ = test::test_data_path("analysis/small_trace.json");
    // The same run with its last balance check failing: only TCA drops by
    // more than 10 points.
    std::string text = test::read_test_data("analysis/small_trace.json");
    // This has to match the test data byte for byte, closing brace included, so that the
    // replacement can carry its own brace and leave the JSON well formed.
    const std::string ok = R"("tool_success": true, "output": "balance 140.10"})";
    const std::size_t at = text.find(ok);
    EXPECT_NE(at, std::string::npos);
    // If the text was not found, the position is npos and replace throws std::out_of_range, so no
    // test runs on an unchanged target.
    text.replace(at, ok.size(), R"("tool_success": false, "tool_error": "timeout"})");
    EXPECT_TRUE(platform::write_file_atomic(target_path(), text));
  }
  std::string target_path() const { return dir_.file("target.json"); }

  // Going through run_cli puts argument parsing under test too. The outcome is either an error or
  // an optional exit code: no code means success, 1 means a failed gate.
  CommandOutcome run(std::vector<std::string> args, Console& console) {
    args.insert(args.begin(), "compare");
    return run_cli(args, console);
  }

  test::TempDir dir_;
  std::string baseline_;
};

TEST_F(CompareCommand, SelfCompareIsNoChange) {
  Console console;
  auto outcome = run({baseline_, baseline_}, console);
  ASSERT_TRUE(outcome) << outcome.error().chained();
  EXPECT_EQ(*outcome, std::nullopt);
  const std::string& out = console.captured_out();
  EXPECT_TRUE(out.starts_with("KESTRELFIN COMPARISON REPORT\n" + std::string(60, '-') + "\n"));
  // The two zero deltas read differently: an unchanged score is "up 0.0" and an unchanged token
  // count is "down 0".
  EXPECT_NE(out.find("TAS delta:    up 0.0\nToken delta:  down 0\n"), std::string::npos);
  EXPECT_NE(out.find("Metric    Baseline      Target       Delta\n" + std::string(44, '-')),
            std::string::npos);
  std::size_t rows = 0;
  // Rows are counted by their shared ending; searching on from at + 1 keeps the loop from finding
  // the same row again.
  for (std::size_t at = out.find("  =  +0.000\n"); at != std::string::npos;
       at = out.find("  =  +0.000\n", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 8u) << out;
  EXPECT_TRUE(out.ends_with(std::string(60, '-') + "\nRESULT: No change in efficiency\n"));
  EXPECT_EQ(console.captured_err(), "");
}

TEST_F(CompareCommand, JsonRegressionFailsTheGate) {
  Console console;
  auto outcome = run({baseline_, target_path(), "-f", "json"}, console);
  ASSERT_TRUE(outcome) << outcome.error().chained();
  EXPECT_EQ(*outcome, 1);
  const std::string& out = console.captured_out();
  ASSERT_TRUE(out.ends_with("}\n"));
  auto v = json::from_json_text<JsonValue>(out);
  ASSERT_TRUE(v) << v.error().chained();
  EXPECT_EQ((*v)["regression_detected"], true);
  ASSERT_EQ((*v)["regressions"].size(), 1u);
  EXPECT_EQ((*v)["regressions"][0]["metric"], "TCA");
  EXPECT_EQ((*v)["target"]["trace_id"], "refund-7");
  // Keys in byte order at every level.
  const std::size_t keys[] = {out.find("\"baseline\""), out.find("\"delta\": {"),
                              out.find("\"regression_detected\""), out.find("\"regressions\""),
                              out.find("\"target\"")};
  for (std::size_t i = 1; i < std::size(keys); ++i) EXPECT_LT(keys[i - 1], keys[i]) << i;
  std::size_t last = keys[1];
  for (const char* key :
       {"cce", "dbo", "isr", "ldi", "rda", "srr", "tas", "tca", "tokens", "tur"}) {
    // Each search starts at the key before it, so a key out of order is missed or found only
    // further on; the bound against "regression_detected" catches the second case.
    const std::size_t at = out.find("\"" + std::string(key) + "\":", last);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_LT(at, keys[2]) << key;
    last = at;
  }
  // The gate message goes to standard error, which leaves standard output as pure JSON. With no
  // option given, the threshold is 10.
  EXPECT_EQ(console.captured_err(), "FAIL: 1 metric(s) regressed by more than 10%\n");

  // A threshold above the drop passes.
  Console lenient;
  auto passed = run({baseline_, target_path(), "--regression-threshold", "50"}, lenient);
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, std::nullopt);
  EXPECT_EQ(lenient.captured_err(), "");
}

TEST_F(CompareCommand, RefusalsAndReadErrors) {
  const std::string missing = dir_.file("absent.json");
  const std::string not_trace = test::test_data_path("cli/audit/not_a_trace.json");
  struct Case {
    std::vector<std::string> args;
    std::string error_start;
  } cases[] = {
      // Refused before anything is read: the missing file is never named.
      {{missing, missing, "--regression-threshold", "NaN"},
       "--regression-threshold must be a finite number"},
      {{missing, missing, "--regression-threshold", "inf"},
       "--regression-threshold must be a finite number"},
      {{baseline_, missing}, "Cannot read " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Console console;
    auto outcome = run(c.args, console);
    ASSERT_FALSE(outcome) << c.error_start;
    // The whole chain has to match, not just its start, despite the field's name.
    EXPECT_EQ(outcome.error().chained(), c.error_start);
    EXPECT_EQ(console.captured_out(), "");
  }
  // A parse error comes back as the parser gave it, with no context added.
  Console console;
  // Only the absence of a prefix is checked, so the parser's own wording may change without
  // breaking this.
  auto outcome = run({not_trace, baseline_}, console);
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().chained().starts_with("Failed to parse"))
      << outcome.error().chained();
  EXPECT_FALSE(outcome.error().chained().starts_with("Cannot read"));
  EXPECT_EQ(console.captured_out(), "");
}

}  // namespace
}  // namespace kf::cli
