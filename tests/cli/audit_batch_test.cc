// The batch (fleet) audit: aggregates, the text and JSON layouts, skipped
// files, the mean gate and the errors.
#include "cli/audit_batch.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "cli/audit_fleet.h"
#include "cli/entry.h"
#include "cli/output.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// The parameters run score, tokens, fixes, while FleetRow holds fixes before tokens, so the last
// two change places here. The grade is the same for each row because these tests do not depend on
// it.
FleetRow row(std::string file, double tas, std::uint32_t tokens = 10, std::uint64_t fixes = 1) {
  return FleetRow{std::move(file), "FAIR", tas, fixes, tokens};
}

// For an even count the median is the upper of the two middle scores: 40, 60, 70, 90 gives 70, not
// 65. The worst list rises by score, keeps the input order among equals (f0 before f1 at 50) and
// stops at five, as the case with seven rows shows.
TEST(FleetReportTest, MeanUpperMedianAndWorstInInputOrder) {
  const struct {
    std::vector<double> tas;
    double mean, median;
    std::vector<std::string> worst;
  } cases[] = {
      {{90, 40, 70, 60}, 65, 70, {"f1", "f3", "f2", "f0"}},
      {{55}, 55, 55, {"f0"}},
      {{50, 50, 20}, 40, 50, {"f2", "f0", "f1"}},
      {{7, 6, 5, 4, 3, 2, 1}, 4, 4, {"f6", "f5", "f4", "f3", "f2"}},
  };
  for (const auto& c : cases) {
    std::vector<FleetRow> rows;
    for (std::size_t i = 0; i < c.tas.size(); ++i)
      rows.push_back(row("f" + std::to_string(i), c.tas[i]));
    const FleetReport r = build_fleet_report(rows.size(), rows, {});
    EXPECT_DOUBLE_EQ(r.mean_tas, c.mean) << c.tas.size();
    // The median is one of the input scores and not a computed value, so it can be compared
    // exactly.
    EXPECT_EQ(r.median_tas, c.median) << c.tas.size();
    std::vector<std::string> worst;
    for (const auto& w : r.worst) worst.push_back(w.file);
    EXPECT_EQ(worst, c.worst) << c.tas.size();
  }
}

TEST(FleetReportTest, TokenSumSaturates) {
  const auto max = std::numeric_limits<std::uint32_t>::max();
  // In 32 bits this sum would wrap round to 4; the total has to stay at the maximum instead.
  const FleetReport r = build_fleet_report(2, {row("a", 1, max), row("b", 2, 5)}, {});
  EXPECT_EQ(r.total_est_tokens_saved, max);
}

TEST(FleetReportTest, TextLayout) {
  // The scores are picked for their rounding. The median 81.25 prints as 81.2 because the text
  // layout rounds an exact half to the even digit, whereas the JSON report rounds it up. The mean
  // is 88.25 / 2 = 44.125, printed as 44.1.
  std::vector<FleetRow> rows = {{"a.json", "GOOD", 81.25, 2, 300}, {"b.json", "POOR", 7.0, 11, 40}};
  const FleetReport r = build_fleet_report(
      5, rows,
      {below_min_steps_object("t/c.json", 3, 5),
       JsonValue{{"error", "EOF while parsing"}, {"reason", "parse_error"}, {"trace", "d.json"}},
       JsonValue{
           {"error", "Permission denied"}, {"reason", "read_error"}, {"trace", "e\nf.json"}}});
  const std::string sep(60, '-');
  // The reason field selects the wording of a skipped line: a step count, "parse failed" or
  // "cannot read". The line break inside the last path is printed as a backslash and an n, so that
  // each skipped file keeps to a single line.
  EXPECT_EQ(render_fleet_text(r), "KESTRELFIN FLEET AUDIT  (hermetic, per-file independent)\n" +
                                      sep + "\n" +
                                      "Traces:      5 (2 analysable, 3 skipped)\n"
                                      "Mean TAS:    44.1   Median: 81.2\n"
                                      "Est. tokens recoverable (sum): 340\n" +
                                      sep + "\n" +
                                      "Worst 2:\n"
                                      "    7.0  POOR       fixes=11  b.json\n"
                                      "   81.2  GOOD       fixes=2  a.json\n" +
                                      sep + "\n" +
                                      // Each skipped file, with its reason, so that none is lost.
                                      "Skipped 3:\n"
                                      "  t/c.json: 3 steps (minimum 5)\n"
                                      "  d.json: parse failed: EOF while parsing\n"
                                      "  e\\nf.json: cannot read: Permission denied\n" +
                                      sep + "\n");
}

TEST(FleetReportTest, JsonRoundsHalvesAwayAndListsRowsBeforeSkipped) {
  // A skipped entry goes into per_file as it was given; this one carries no reason and none is
  // added.
  JsonValue skipped = JsonValue::object();
  skipped["file"] = "bad.json";
  skipped["status"] = "skipped";
  // 71.25 has an exact binary form, so it is a true half and shows the rounding to 71.3. Only the
  // mean and the median are rounded; the rows and the worst list keep 71.25.
  const FleetReport r =
      build_fleet_report(3, {row("a.json", 71.25, 5, 0), row("b.json", 71.25, 6, 3)}, {skipped});
  EXPECT_EQ(write_json_value_pretty(fleet_report_json(r)),
            R"({
  "hermetic": true,
  "mean_tas": 71.3,
  "median_tas": 71.3,
  "mode": "batch",
  "n_analysable": 2,
  "n_files": 3,
  "n_skipped": 1,
  "per_file": [
    {
      "est_tokens_saved": 5,
      "file": "a.json",
      "fixes": 0,
      "grade": "FAIR",
      "status": "audited",
      "tas": 71.25
    },
    {
      "est_tokens_saved": 6,
      "file": "b.json",
      "fixes": 3,
      "grade": "FAIR",
      "status": "audited",
      "tas": 71.25
    },
    {
      "file": "bad.json",
      "status": "skipped"
    }
  ],
  "total_est_tokens_saved": 11,
  "worst": [
    {
      "file": "a.json",
      "tas": 71.25
    },
    {
      "file": "b.json",
      "tas": 71.25
    }
  ]
})");
}

TEST(FleetReportTest, FileNames) {
  EXPECT_EQ(fleet_file_name("dir/sub/a.json"), "a.json");
  EXPECT_EQ(fleet_file_name("a.json"), "a.json");
  // A lone 0xE9 byte is not valid UTF-8, and the whole name is then replaced, not just the byte.
  EXPECT_EQ(fleet_file_name("dir/caf\xe9.json"), "?");
}

// Builds a native trace whose odd steps are reasoning and whose even steps are tool calls, with
// 130, 140, 150 and so on as tokens. The first tool call is step 2, so a trace of one step
// contains none. The id is inserted unescaped and must need no JSON escaping.
std::string trace_json(const std::string& id, int steps) {
  std::string s =
      R"({"trace_id": ")" + id + R"(", "agent_name": "fleet", "framework": "native", "steps": [)";
  for (int i = 1; i <= steps; ++i) {
    s +=
        (i == 1 ? "" : ",") + std::string(R"({"id": )") + std::to_string(i) +
        (i % 2
             ? R"(, "type": "reasoning", "content": "Think about the next move for the task")"
             : R"(, "type": "tool_call", "tool_name": "lookup", "content": "Look up the record")") +
        R"(, "tokens": )" + std::to_string(120 + 10 * i) + "}";
  }
  return s + "]}";
}

struct CliRun {
  // 0 is success, 1 a mean below the threshold, and 2 an error that leaves no report.
  int status;
  std::string out, err;
};

// Runs the command line inside the test process, with HOME set to a temporary folder of the test's
// own, so that whatever a run might write there can be checked.
class BatchTest : public ::testing::Test {
 protected:
  BatchTest() : env_({"HOME", "USERPROFILE", "KESTRELFIN_WEIGHTS", "KESTRELFIN_SIGNING_KEY"}) {
    env_.set("HOME", home_.path());
  }
  std::string file(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned. It creates no folders: a name such as in/a.json needs its
    // folder to exist already.
    std::ofstream(dir_.file(name), std::ios::binary) << text;
    return dir_.file(name);
  }
  CliRun run(std::vector<std::string> args) {
    // A new console for each run keeps the captured texts of two runs apart.
    Console console;
    const int status = run_main(args, console);
    return {status, console.captured_out(), console.captured_err()};
  }
  // Members are destroyed in reverse order, so env_ goes before the folder that HOME points to.
  test::TempDir home_, dir_;
  test::ScopedEnv env_;
};

TEST_F(BatchTest, SkippedFilesAreCountedAndReported) {
  const std::string good = file("b-good.json", trace_json("good", 6));
  const std::string bad = file("a-bad.json", "{ not json");
  const std::string shorty = file("c-short.json", trace_json("short", 1));
  // A minimum of 0 is raised to 2, which the JSON entry below reports as min_steps. The trace with
  // one step is therefore still skipped.
  const CliRun r = run({"audit", bad, good, shorty, "--min-steps", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Nothing is printed for the short trace.
  EXPECT_EQ(r.err, "skip " + bad + ": parse failed: key must be a string at line 1 column 3\n");
  EXPECT_NE(r.out.find("Traces:      3 (1 analysable, 2 skipped)\n"), std::string::npos) << r.out;

  const CliRun j = run({"audit", bad, good, shorty, "--min-steps", "0", "-f", "json"});
  ASSERT_EQ(j.status, 0);
  const JsonValue v = JsonValue::parse(j.out);
  // With a single analysable trace the mean and the median are the same score.
  EXPECT_EQ(v["mean_tas"], v["median_tas"]);
  ASSERT_EQ(v["per_file"].size(), 3u);
  // Audited rows come before skipped ones, so b-good.json leads although a-bad.json was named
  // first.
  EXPECT_EQ(v["per_file"][0]["status"], "audited");
  EXPECT_EQ(v["per_file"][0]["file"], "b-good.json");
  EXPECT_EQ(v["per_file"][1]["reason"], "parse_error");
  EXPECT_EQ(v["per_file"][1]["trace"], bad);
  EXPECT_EQ(
      v["per_file"][2],
      JsonValue::parse(R"({"file": "c-short.json", "min_steps": 2, "reason": "below_min_steps",
                                 "status": "skipped", "steps_found": 1, "trace": ")" +
                       shorty + "\"}"));

  // A path named directly is not checked when the inputs are collected, so a missing file shows up
  // only on reading. It costs its own entry and not the batch: the status stays 0 while another
  // trace can be analysed.
  const std::string missing = dir_.file("gone.json");
  const CliRun m = run({"audit", missing, good, "-f", "json"});
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.err, "skip " + missing + ": No such file or directory\n");
  EXPECT_EQ(JsonValue::parse(m.out)["per_file"][1]["reason"], "read_error");
}

// A folder that import --audit filled holds the reports, fixes and summaries
// beside the traces: they are passed over and counted in one line, and only
// the traces are audited.
TEST_F(BatchTest, OwnArtifactsArePassedOver) {
  const std::string in = dir_.file("in");
  const std::string out = dir_.file("traces");
  // Only the input folder is made here; the import creates the output folder, into which c.json is
  // written later.
  std::filesystem::create_directory(in);
  file("in/a.json", trace_json("a", 6));
  file("in/b.json", trace_json("b", 7));
  const CliRun imported = run({"import", in, "--audit", "--out", out});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // A trace that mentions a schema or a fix type in its texts stays a trace.
  std::string mention = trace_json("c", 6);
  // 18 is the length of the text being replaced, which first occurs in step 2. The raw string
  // keeps the backslashes, so the quotes reach the file escaped and the JSON stays valid.
  mention.replace(mention.find("Look up the record"), 18,
                  R"(Look up \"kestrelfin-report/v1\" and \"fix_type\")");
  file("traces/c.json", mention);

  const CliRun r = run({"audit", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // All 6 come from importing two traces. The trace c.json adds nothing to this count, although it
  // names a report schema and a fix field.
  EXPECT_EQ(r.err,
            "Passed over 6 KestrelFin output file(s) (reports, fixes, summaries, run records): "
            "they are not traces.\n");
  EXPECT_NE(r.out.find("Traces:      3 (3 analysable, 0 skipped)\n"), std::string::npos) << r.out;
  const CliRun j = run({"audit", out, "-f", "json"});
  // Files passed over are left out of n_files altogether; they do not count as skipped.
  EXPECT_EQ(JsonValue::parse(j.out)["n_files"], 3u) << j.out;
}

// Runs `body` with the calling thread allowed on one processor only, so
// that the batch audits its files one after another; restores the mask.
template <class Body>
void on_one_processor(Body body) {
  cpu_set_t all;
  // Process id 0 means the calling thread. The ASSERT macros return from the function they stand
  // in, so this helper has to return void, and a failure here leaves the helper but not the test.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first processor that the thread may already use. A fixed number could lie outside
  // the allowed set, for example in a container, and the call below would then fail.
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  body();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// The files are audited side by side, but everything printed follows the
// input order exactly as one after another would: slow files first, so that
// later ones finish earlier, with unreadable, unparsable, short, warned-about
// files and own output files among them.
TEST_F(BatchTest, ParallelBatchPrintsInInputOrder) {
  // The command name takes index 0, so the file made for i sits at args[i + 1]; the order check at
  // the end relies on this.
  std::vector<std::string> args = {"audit"};
  const std::string three = test::read_test_data("ingest/otlp/three_traces.json");
  for (int i = 0; i < 24; ++i) {
    // Starting at 100 gives all numbers three digits, so sorting the names as text keeps them in
    // numeric order.
    const std::string name = "f" + std::to_string(100 + i) + ".json";
    switch (i % 6) {
      case 0:
        args.push_back(file(name, "{ not json " + std::to_string(i)));
        break;
      case 1:
        args.push_back(dir_.file("missing-" + name));
        break;
      case 2:
        args.push_back(file(name, three));
        break;
      case 3:
        args.push_back(file(name, trace_json("short", 1)));
        break;
      default:
        // The traces shrink from 340 steps at i = 4 to 55 at i = 23, so with files side by side
        // the later ones tend to finish first.
        args.push_back(file(name, trace_json("t" + std::to_string(i), 400 - 15 * i)));
    }
  }
  // Only the path is noted here; the import below creates and fills the folder before any audit
  // reads it.
  args.push_back(dir_.file("own"));
  std::filesystem::create_directory(dir_.file("own-in"));
  file("own-in/t.json", trace_json("own", 5));
  ASSERT_EQ(run({"import", dir_.file("own-in"), "--audit", "--out", dir_.file("own")}).status, 0);
  // The folder is expanded after the files: its report and fixes are passed over.
  for (const char* format : {"text", "json"}) {
    std::vector<std::string> with_format = args;
    with_format.insert(with_format.end(), {"-f", format});
    // Declared outside the lambda because the helper returns nothing; the run hands its result out
    // through this variable.
    CliRun one_by_one;
    on_one_processor([&] { one_by_one = run(with_format); });
    const CliRun side_by_side = run(with_format);
    // The run on one processor is the reference, and the status and both streams must match it
    // byte for byte.
    EXPECT_EQ(side_by_side.status, one_by_one.status) << format;
    EXPECT_EQ(side_by_side.out, one_by_one.out) << format;
    EXPECT_EQ(side_by_side.err, one_by_one.err) << format;
  }
  const CliRun r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Each file's lines come in its turn (the inputs that name no file are
  // reported after the files, as collected).
  std::size_t at = 0;
  // Starts behind the command name and stops before the last argument, which is the folder and not
  // one of the numbered files.
  for (std::size_t k = 1; k + 1 < args.size(); ++k) {
    // k - 1 is the i of the loop that made the files. Only the unparsable ones (0) and the exports
    // of several traces (2) have a line to find in turn: short and audited files print none, and
    // missing ones are reported later.
    if ((k - 1) % 6 != 0 && (k - 1) % 6 != 2) continue;
    const std::string expected = (k - 1) % 6 == 2 ? "WARNING: export contained" : "skip " + args[k];
    // Each search starts behind the previous hit, so a line printed too early is not found and the
    // check fails. The warning names no file, so its place between the skip lines is what ties it
    // to its input.
    const std::size_t found = r.err.find(expected, at);
    ASSERT_NE(found, std::string::npos) << args[k] << "\n" << r.err;
    at = found + expected.size();
  }
  EXPECT_NE(r.err.find("Passed over", at), std::string::npos) << r.err;
}

TEST_F(BatchTest, AllSkippedIsAnError) {
  // An empty array is valid JSON, but no reader accepts it as a trace, and this is reported as a
  // parse failure too. The other file is short: its 2 steps are below the default minimum.
  const std::string empty = file("a.json", "[]");
  const CliRun r = run({"audit", empty, file("b.json", trace_json("s", 2)), "--threshold", "100"});
  // The status is 2 and not 1 although a threshold is given: without an analysable trace there is
  // no mean to hold against it.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "skip " + empty +
                       ": parse failed: no reader recognises this input as a trace\n"
                       "Error: no analysable traces in batch (2 skipped)\n");
}

TEST_F(BatchTest, MeanGateAndWeightsErrors) {
  const std::string a = file("a.json", trace_json("a", 6));
  const std::string b = file("b.json", trace_json("b", 8));
  const CliRun plain = run({"audit", a, b, "-f", "json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const CliRun below = run({"audit", a, b, "--threshold", "100"});
  EXPECT_EQ(below.status, 1);
  // Failing the gate changes the status but does not hold back the report, which stays on standard
  // output while the verdict goes to standard error.
  EXPECT_TRUE(below.out.starts_with("KESTRELFIN FLEET AUDIT")) << "report printed first";
  EXPECT_EQ(below.err, "FAIL: mean TAS 45.6 is below threshold 100.0\n");
  EXPECT_EQ(run({"audit", a, b, "--threshold", "0"}).status, 0);

  const std::string zero = test::test_data_path("cli/audit/weights_zero.json");
  // Bad weights end the run before anything is printed, unlike a bad trace, which is only skipped.
  const CliRun w = run({"audit", a, b, "--weights", zero});
  EXPECT_EQ(w.status, 2);
  EXPECT_EQ(w.err, "Error: Invalid weights in " + zero +
                       ": weights sum to zero: at least one metric weight must be positive\n");
  EXPECT_EQ(w.out, "");
  // A weights file named by the variable must be readable; if it is missing, the run fails and
  // does not fall back to other weights.
  env_.set("KESTRELFIN_WEIGHTS", dir_.file("none.json"));
  const CliRun e = run({"audit", a, b});
  EXPECT_EQ(e.err, "Error: Cannot read weights file: " + dir_.file("none.json") +
                       ": No such file or directory\n");
  env_.set("KESTRELFIN_WEIGHTS", test::test_data_path("cli/audit/weights_calibrated.json"));
  const CliRun calibrated = run({"audit", a, b});
  EXPECT_EQ(calibrated.status, 0);
  EXPECT_EQ(calibrated.err, "") << "the batch does not announce its weights";
  // HOME is home_ here, so this shows that the batch runs above created no folder of their own in
  // the user's home.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.kestrelfin"));
}

TEST_F(BatchTest, ExportOfSeveralTracesWarnsOncePerFile) {
  const std::string several =
      file("a-several.json", test::read_test_data("ingest/otlp/three_traces.json"));
  const std::string one =
      file("b-one.json", test::read_test_data("ingest/otlp/js_sdk_agent_run.json"));
  const std::string again =
      file("c-several.json", test::read_test_data("ingest/otlp/three_traces.json"));
  const std::string line =
      "WARNING: export contained spans from multiple OTEL traces; only the most-common traceId "
      "was kept (kept 2 of 4 spans)\n";
  // The minimum is lowered because these exports are small, and a trace of two steps is skipped by
  // default.
  const CliRun r = run({"audit", several, one, again, "-f", "json", "--min-steps", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One line for each export of several traces and none for the file between them. The dropped
  // spans are counted within the line, not reported one by one.
  EXPECT_EQ(r.err, line + line);
  EXPECT_NE(r.out.find("\"n_analysable\": 3"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kf::cli
