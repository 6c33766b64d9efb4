// Coach advice: which report is used, and the line built from it.
#include "hosts/coach/coach_advice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json/json_document.h"
#include "core/text/unicode.h"
#include "ingest/json_access.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace kf::hosts {
namespace {

constexpr const char* kTail = " Advice is local, advisory, and must be validated by rerun.";

JsonValue coach_json(std::string_view text) { return json::read_json_document(text).value(); }

TEST(CoachAdviceText, HeadLabelAndFixLines) {
  // The cases fix the fallbacks. Exact halves round to the even neighbour: 72.5 gives 72 and 73.5
  // gives 74. A negative or fractional token count shows as 0, and a grade that is not text as
  // "ungraded". The run id loses characters such as "/", "." and spaces and is cut to 32; without
  // one, the directory name is used, then "previous-run". Only the first three fixes are looked
  // at, and one without a type still uses up its place, so five fixes can yield just "a" and "c".
  const struct {
    std::string report;
    std::string dir;
    std::string expected;
  } cases[] = {
      {R"({"trace_id":"run-demo","total_tokens":48210,"score":{"score":72.5,"grade":"Good"},
          "fixes":[{"fix_type":"tool_schema","risk":"safe","estimated_token_savings":1200},
                   {"fix_type":"verbosity_reduction","risk":"needs_review","estimated_token_savings":300}]})",
       "d",
       "KestrelFin coach: previous run run-demo scored TAS 72/100 (Good) across 48210 tokens. "
       "Review: tool_schema (safe, estimated 1200 tokens); verbosity_reduction (needs_review, "
       "estimated 300 tokens)."},
      {R"({"trace_id":"trace/../x y","score":{"score":73.5,"grade":7},"total_tokens":-4})", "d",
       "KestrelFin coach: previous run tracexy scored TAS 74/100 (ungraded) across 0 tokens."},
      {R"({"score":{"score":90},"total_tokens":1.5})", "run-7",
       "KestrelFin coach: previous run run-7 scored TAS 90/100 (ungraded) across 0 tokens."},
      {R"({"score":{"score":84.5,"grade":"Good"}})", "\xff",
       "KestrelFin coach: previous run previous-run scored TAS 84/100 (Good) across 0 tokens."},
      {R"({"trace_id":")" + std::string(40, 'a') +
           R"(","score":"high","fixes":[{"fix_type":"x"}]})",
       "d",
       "KestrelFin coach: previous run " + std::string(32, 'a') +
           " has findings. Review: x (needs_review, estimated 0 tokens)."},
      {R"({"trace_id":"t","fixes":[{"fix_type":"a"},{"risk":"safe"},{"fix_type":"c"},{"fix_type":"d"},{"fix_type":"e"}]})",
       "d",
       "KestrelFin coach: previous run t has findings. Review: a (needs_review, estimated 0 "
       "tokens); c (needs_review, estimated 0 tokens)."},
      {R"({"trace_id":"t","fixes":[]})", "d", "KestrelFin coach: previous run t has findings."},
      {R"([1,2])", "d", "KestrelFin coach: previous run d has findings."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coach_advice_text(coach_json(c.report), c.dir), c.expected + kTail) << c.report;
  }
  // Long fix names: cut after exactly 700 characters.
  const std::string long_name(300, 'n');
  // Uncut, the two 300-character names would bring the text to 728 characters even before the
  // closing sentence, so the limit must take effect.
  const std::string cut =
      coach_advice_text(coach_json(R"({"trace_id":"t","fixes":[{"fix_type":")" + long_name +
                                   R"("},{"fix_type":")" + long_name + R"("}]})"),
                        "d");
  // The limit counts Unicode scalars, not bytes; the two agree here because the text is ASCII.
  EXPECT_EQ(text::count_scalars(cut), 700u);
  EXPECT_TRUE(cut.starts_with("KestrelFin coach: previous run t has findings. Review: nnn"));
  EXPECT_EQ(coach_banner_text().size(), 57u);
}

// Builds run directories with reports of chosen ages and asks for advice under the default policy.
class CoachReport : public ::testing::Test {
 protected:
  // This must match the default artifact_dir, because advice() passes an unedited AgentPolicy.
  std::string runs() const { return dir_.file(".kestrelfin/runs"); }
  // A report in run directory `run` modified `age` seconds ago.
  void report(const std::string& run, const std::string& text, int age) {
    const std::string path = runs() + "/" + run + "/report.json";
    ASSERT_TRUE(platform::create_dirs(runs() + "/" + run));
    ASSERT_TRUE(platform::write_file_atomic(path, text));
    // The time is set after the write, which would otherwise leave every report with the current
    // time and make "newest" depend on the speed of the test.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  std::optional<std::string> advice() {
    return build_coach_report(AgentPolicy{}, ScopeRoot(dir_.path()));
  }

  test::TempDir dir_;
};

TEST_F(CoachReport, NoUsableReportGivesNone) {
  EXPECT_EQ(advice(), std::nullopt) << "no artifact directory";
  // Three things that must not count as a report: a run directory with nothing in it, a file lying
  // directly in the runs folder, and a directory that is itself named report.json.
  ASSERT_TRUE(platform::create_dirs(runs() + "/current-run"));
  ASSERT_TRUE(platform::write_file_atomic(runs() + "/stray.json", "{}"));
  ASSERT_TRUE(platform::create_dirs(runs() + "/odd/report.json"));
  EXPECT_EQ(advice(), std::nullopt) << "no run directory holds a report file";
}

TEST_F(CoachReport, TheNewestReportIsTheOnlyOneTried) {
  // The names sort against the ages, so choosing by directory name in descending order would pick
  // the wrong run.
  report("zz-old", R"({"trace_id":"old"})", 300);
  report("aa-new", R"({"trace_id":"new"})", 100);
  EXPECT_EQ(advice(), std::string("KestrelFin coach: previous run new has findings.") + kTail);

  // At 10 seconds old this is the newest report. It cannot be parsed, and the advice must not fall
  // back to the valid "aa-new" report.
  report("mm-broken", "{not json", 10);
  EXPECT_EQ(advice(), std::nullopt);
}

TEST_F(CoachReport, LinkedReportsAreNotUsed) {
  report("old", R"({"trace_id":"old"})", 300);
  ASSERT_TRUE(platform::write_file_atomic(dir_.file("elsewhere.json"), R"({"trace_id":"link"})"));
  ASSERT_TRUE(platform::create_dirs(runs() + "/linked"));
  // The link's target was written just now, so following the link would make it newer than the
  // 300-second-old report. A linked report file is passed over during the search, and the older
  // regular file is still used.
  ASSERT_EQ(
      ::symlink(dir_.file("elsewhere.json").c_str(), (runs() + "/linked/report.json").c_str()), 0);
  EXPECT_EQ(advice(), std::string("KestrelFin coach: previous run old has findings.") + kTail);

  // A run directory that is a link out of the root: its report is the
  // newest candidate and is refused, so there is no advice.
  test::TempDir outside;
  ASSERT_TRUE(platform::write_file_atomic(outside.file("report.json"), R"({"trace_id":"out"})"));
  ASSERT_EQ(::symlink(outside.path().c_str(), (runs() + "/escape").c_str()), 0);
  EXPECT_EQ(advice(), std::nullopt);
}

}  // namespace
}  // namespace kf::hosts
