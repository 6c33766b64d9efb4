// The bench command: the measures, the accuracy classes, the verdicts, the
// text and JSON reports, and the fixes file end to end.
#include "cli/bench_command.h"

#include <gtest/gtest.h>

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

// The parentheses matter: with braces the two values would be taken as two characters instead of a
// count and a fill character.
const std::string kBenchCommandRule(60, '-');

// One side of a comparison, with the trace and its report together, because measure_bench needs
// both for before and after.
struct Side {
  Trace trace;
  TraceReport report;
};

// Builds a side from the few values the tests vary and leaves everything else at its default. The
// trace has no steps, so the token figures in the output come from the report's total and not from
// adding up steps.
Side side(const char* id, std::uint32_t tokens, double tas, double task_value = 1.0) {
  Side s;
  s.trace.trace_id = id;
  s.trace.task_value_score = task_value;
  s.report.trace_id = id;
  s.report.total_tokens = tokens;
  s.report.score.score = tas;
  return s;
}

BenchMeasures measure(const Side& before, const Side& after) {
  return measure_bench(before.trace, before.report, after.trace, after.report);
}

// 2000 of 10000 tokens are saved, which is 20%, printed with a minus sign because it shows the
// change in tokens. The costs of $0.03 and $0.024 amount to $3 per million tokens. Against an
// estimate of 2500 the accuracy is 2000 / 2500 = 80%, the lowest value that still counts as a
// match.
TEST(BenchText, TheWorkedExample) {
  BenchMeasures m = measure(side("before-1", 10000, 70.0), side("after-1", 8000, 74.5));
  set_bench_estimate(m, 2500);
  Console console;
  print_bench_text(console, m);
  EXPECT_EQ(console.captured_out(), "KESTRELFIN BENCHMARK\n" + kBenchCommandRule +
                                        "\n"
                                        "Before: before-1 | TAS 70.0 | 10000 tokens\n"
                                        "After:  after-1 | TAS 74.5 | 8000 tokens\n" +
                                        kBenchCommandRule +
                                        "\n"
                                        "Tokens saved:  down 2000 (-20.0%)\n"
                                        "TAS delta:     up 4.5\n"
                                        "Quality delta: +0.000 (pass noninferior: true)\n"
                                        "Cache-adjusted cost: $0.030000 -> $0.024000\n" +
                                        kBenchCommandRule +
                                        "\n"
                                        "Estimated savings: 2500 tokens\n"
                                        "Measured savings:  2000 tokens\n"
                                        "Accuracy:          80.0% [MATCH]\n" +
                                        kBenchCommandRule +
                                        "\nRESULT: Fixes are working. Keep them.\n");
}

// Accuracy is measured savings over estimated savings: 2000 / 1000 gives 200%, 1200 / 1000 gives
// 120% and still matches, and 500 extra tokens against 1000 give -50%, a regression. The verdict
// looks at tokens first, so more tokens mean a revert even though the TAS rose from 70 to 75, and
// equal tokens mean no change even at 90. With tokens down, an unchanged TAS still counts as
// working.
TEST(BenchMeasures, AccuracyClassesAndVerdicts) {
  struct Case {
    std::uint32_t after_tokens;
    double after_tas;
    std::uint32_t estimate;
    const char* accuracy_line;  // empty: no accuracy line
    const char* verdict;
  } cases[] = {
      {8000, 74.5, 1000, "Accuracy:          200.0% [UNDER-ESTIMATED]",
       "RESULT: Fixes are working. Keep them."},
      {8000, 74.5, 4000, "Accuracy:          50.0% [OVER-ESTIMATED]",
       "RESULT: Fixes are working. Keep them."},
      {8800, 70.0, 1000, "Accuracy:          120.0% [MATCH]",
       "RESULT: Fixes are working. Keep them."},
      // Rounded to one decimal as every percentage the program prints.
      {8000, 74.5, 2999, "Accuracy:          66.7% [OVER-ESTIMATED]",
       "RESULT: Fixes are working. Keep them."},
      {9000, 60.0, 1250, "Accuracy:          80.0% [MATCH]",
       "RESULT: Tokens down, but TAS regressed. Review which metric dropped."},
      {10500, 75.0, 1000, "Accuracy:          -50.0% [REGRESSION]",
       "RESULT: After-trace uses MORE tokens. Revert the patches."},
      {10000, 90.0, 0, "", "RESULT: No measurable change."},
  };
  for (const auto& c : cases) {
    BenchMeasures m = measure(side("b", 10000, 70.0), side("a", c.after_tokens, c.after_tas));
    set_bench_estimate(m, c.estimate);
    Console console;
    print_bench_text(console, m);
    const std::string& out = console.captured_out();
    SCOPED_TRACE(out);
    // With an estimate of 0 there is nothing to divide by, so the accuracy line is left out while
    // the estimate itself is still printed.
    if (*c.accuracy_line) {
      EXPECT_NE(out.find(std::string(c.accuracy_line) + "\n"), std::string::npos);
    } else {
      EXPECT_EQ(out.find("Accuracy:"), std::string::npos);
      EXPECT_NE(out.find("Estimated savings: 0 tokens\n"), std::string::npos);
    }
    EXPECT_TRUE(out.ends_with(std::string(c.verdict) + "\n"));
  }
  // These pin the edges directly: 80 and 120 belong to the match, and the smallest step outside
  // falls into the class next to it. Zero is an over-estimate and not a regression, which needs a
  // negative value.
  EXPECT_EQ(accuracy_class(0.0), "OVER-ESTIMATED");
  EXPECT_EQ(accuracy_class(79.999), "OVER-ESTIMATED");
  EXPECT_EQ(accuracy_class(120.001), "UNDER-ESTIMATED");
}

TEST(BenchMeasures, EdgeLines) {
  // Equal tokens: no change, whatever the TAS did; "up" for more tokens.
  Console equal;
  print_bench_text(equal, measure(side("b", 5000, 70.0), side("a", 5000, 50.0)));
  EXPECT_NE(equal.captured_out().find("Tokens saved:  down 0 (-0.0%)\n"), std::string::npos);
  EXPECT_NE(equal.captured_out().find("TAS delta:     down 20.0\n"), std::string::npos);
  // No estimate was set on these measures, so the whole block of estimate lines is missing. That
  // differs from an estimate of 0, which is printed.
  EXPECT_EQ(equal.captured_out().find("Estimated savings"), std::string::npos);
  EXPECT_TRUE(equal.captured_out().ends_with("RESULT: No measurable change.\n"));
  Console more;
  // The percentage is relative to the before side: 1000 more on 4000 is 25%.
  print_bench_text(more, measure(side("b", 4000, 70.0), side("a", 5000, 70.0)));
  EXPECT_NE(more.captured_out().find("Tokens saved:  up 1000 (+25.0%)\n"), std::string::npos);

  // Task value falling from 1.0 to 0.97.
  const BenchMeasures worse = measure(side("b", 100, 70.0), side("a", 90, 70.0, 0.97));
  // A fall of 0.03 in task value is already too large to pass as noninferior.
  EXPECT_FALSE(worse.pass_noninferior);
  EXPECT_EQ(worse.evidence_recall, 0.0);
  Console quality;
  print_bench_text(quality, worse);
  EXPECT_NE(quality.captured_out().find("Quality delta: -0.030 (pass noninferior: false)\n"),
            std::string::npos);
  // The verdict rests on tokens and TAS. Here 100 tokens became 90 at the same TAS, so the advice
  // is to keep the fixes although the quality check failed.
  EXPECT_TRUE(quality.captured_out().ends_with("RESULT: Fixes are working. Keep them.\n"));

  // A before trace of no tokens.
  EXPECT_EQ(measure(side("b", 0, 70.0), side("a", 10, 70.0)).pct_saved, 0.0);
}

TEST(BenchJson, KeysAndNullEstimates) {
  // Numbers unrounded: the saved cost carries the subtraction's digits.
  const BenchMeasures m = measure(side("b", 10000, 70.0), side("a", 8000, 74.5));
  // The whole text is compared, so a renamed, added or reordered key fails here. Both estimate
  // fields are null because set_bench_estimate was not called.
  EXPECT_EQ(
      json::to_compact_text(bench_json(m)),
      R"({"actual_tokens_saved":2000,"after":{"tas":74.5,"tokens":8000,"trace_id":"a"},)"
      R"("before":{"tas":70.0,"tokens":10000,"trace_id":"b"},)"
      R"("cache_adjusted_cost":{"after_usd":0.024,"before_usd":0.03,"saved_usd":0.005999999999999998},)"
      R"("estimate_accuracy_pct":null,"estimated_tokens_saved":null,"evidence_recall":1.0,)"
      R"("input_tokens_after":8000,"input_tokens_before":10000,"pass_noninferior":true,)"
      R"("pct_tokens_saved":20.0,"quality_delta":0.0,"tas_delta":4.5})");
  BenchMeasures zero = m;
  // An estimate of 0 is recorded as 0, which keeps it apart from no estimate at all, but the
  // accuracy stays null because it would mean dividing by zero.
  set_bench_estimate(zero, 0);
  const std::string text = json::to_compact_text(bench_json(zero));
  EXPECT_NE(text.find(R"("estimate_accuracy_pct":null,"estimated_tokens_saved":0,)"),
            std::string::npos)
      << text;
}

// Runs the command through run_cli, which hands back an outcome holding either a result or an
// error, so the failure tests can look at the error chain itself instead of an exit status.
class BenchCommand : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(platform::write_file_atomic(path, text));
    return path;
  }
  // Takes the arguments by value because it puts the command name in front of them.
  CommandOutcome run(std::vector<std::string> args, Console& console) {
    args.insert(args.begin(), "bench");
    return run_cli(args, console);
  }
  std::string trace_ = test::test_data_path("analysis/small_trace.json");
  test::TempDir dir_;
};

// The same trace serves as before and after, so the measured savings are 0. Against an estimate of
// 100 that gives an accuracy of 0.0% and the over-estimated class.
TEST_F(BenchCommand, EndToEnd) {
  const std::string fixes =
      write("fixes.json",
            R"([{"fix_type": "goal_anchor", "target": "system_prompt", "patch": "p",
           "estimated_token_savings": 100, "risk": "safe"},
          {"fix_type": "tool_schema", "target": "t", "patch": "p",
           "estimated_token_savings": 50, "risk": "dangerous"}])");
  Console console;
  auto outcome = run({"--before", trace_, "--after", trace_, "--fixes", fixes}, console);
  ASSERT_TRUE(outcome) << outcome.error().chained();
  EXPECT_EQ(*outcome, std::nullopt);
  const std::string& out = console.captured_out();
  EXPECT_NE(out.find("Before: refund-7 | TAS "), std::string::npos) << out;
  // Only the fixes apply appends by default count towards the estimate.
  EXPECT_NE(out.find("Estimated savings: 100 tokens\nMeasured savings:  0 tokens\n"
                     "Accuracy:          0.0% [OVER-ESTIMATED]\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("RESULT: No measurable change.\n"));
  EXPECT_EQ(console.captured_err(), "");

  Console json_console;
  // Without --fixes there is no estimate, so both fields must be present as null and not left out.
  ASSERT_TRUE(run({"--before", trace_, "--after", trace_, "-f", "json"}, json_console));
  EXPECT_NE(json_console.captured_out().find("\"estimate_accuracy_pct\": null,\n  "
                                             "\"estimated_tokens_saved\": null,"),
            std::string::npos)
      << json_console.captured_out();
}

TEST_F(BenchCommand, Failures) {
  // The array is cut off before its closing bracket. The traces in that case are readable, so the
  // fixes file is the one thing that can fail.
  const std::string bad_fixes = write("bad.json", "[1, 2");
  const std::string missing = dir_.file("absent.json");
  const std::string not_trace = test::test_data_path("cli/audit/not_a_trace.json");
  struct Case {
    std::vector<std::string> args;
    std::string error_start;
  } cases[] = {
      {{"--before", trace_, "--after", trace_, "--fixes", bad_fixes},
       "Invalid JSON in " + bad_fixes + ": "},
      {{"--before", missing, "--after", trace_},
       "Cannot read " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Console console;
    auto outcome = run(c.args, console);
    ASSERT_FALSE(outcome) << c.error_start;
    // Only the start is compared for the JSON case, since the parser's own detail follows the file
    // name.
    EXPECT_TRUE(outcome.error().chained().starts_with(c.error_start)) << outcome.error().chained();
    // Nothing is printed before all inputs have been read, so a failed run leaves no half report.
    EXPECT_EQ(console.captured_out(), "");
  }
  Console console;
  auto outcome = run({"--before", trace_, "--after", not_trace}, console);
  ASSERT_FALSE(outcome);
  // The error of a file that is not a trace must not open with the "Failed to parse" wording that
  // the audit command puts in front of the same file.
  EXPECT_FALSE(outcome.error().chained().starts_with("Failed to parse"));
  EXPECT_EQ(console.captured_out(), "");
}

}  // namespace
}  // namespace kf::cli
