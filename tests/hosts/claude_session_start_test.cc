// The Claude Code coach's session-start advice and the session index: when
// the advice is left out (stale, healthy, unusable data), its parts (TAS
// rounding, short id, top fixes), and how the index keeps one element per
// session, newest first, at most 100.
#include "hosts/coach/claude_session_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/text/format.h"
#include "hosts/coach/claude_session_index.h"
#include "pipeline/output.h"
#include "support/fake_clock.h"
#include "support/host_project.h"

namespace kf::hosts {
namespace {

using std::chrono::seconds;

class SessionStartTest : public test::HostProject {
 protected:
  // Writes `text` to `relative` under the temporary folder, parents made.
  void put(const std::string& relative, const std::string& text) { write_file(relative, text); }

  SessionStartTest() : clock_(std::chrono::system_clock::now()) {}

  // The hook on `input` with the fake clock: the advice as the command line
  // prints it (the layer itself prints nothing, so err_ stays empty).
  std::string start(const std::string& input) {
    auto advice = run_claude_session_start_hook(input, clock_);
    EXPECT_TRUE(advice) << advice.error().chained();
    err_.clear();
    return advice && *advice ? **advice + "\n" : std::string();
  }

  // A session `id` in the index of the working folder, indexed `age` ago,
  // whose summary has `tas` and `fix_count`.
  void index_session(const std::string& id, double tas, std::uint64_t fix_count,
                     std::chrono::system_clock::duration age = {}) {
    JsonValue summary = JsonValue::object();
    summary["trace_id"] = id;
    summary["tas_score"] = tas;
    summary["fix_count"] = fix_count;
    summary["grade"] = "FAIR";
    summary["estimated_tokens_saved"] = 120u;
    put(".kestrelfin/claude-code/" + sanitize_session_id(id) + "/summary.json",
        write_json_value_pretty(summary));
    test::FakeClock then(clock_.utc_now() - age);
    ASSERT_TRUE(update_claude_session_index(ScopeRoot(dir_.path()), summary, then));
  }

  // The advice line for the newest session with these parts.
  std::string advice(const std::string& folder, const std::string& tas,
                     const std::string& fixes = "none") {
    const std::string base = ".kestrelfin/claude-code/" + folder;
    return "KestrelFin coach data only - last session " + folder.substr(0, 8) + " scored TAS " +
           tas + "/100 (FAIR), ~120 est. recoverable tokens/run (projection, not measured). " +
           "Top fixes: " + fixes + ". Details: " + base +
           "/coach.md. Apply safe prompt fixes: kestrelfin apply " + base +
           "/fixes.json --to CLAUDE.md --dry-run. Validate savings with: kestrelfin bench.\n";
  }

  test::FakeClock clock_;
  std::string err_;
};

TEST_F(SessionStartTest, AdviceOnlyForSessionsBelow85OrWithFixes) {
  const struct {
    double tas;
    std::uint64_t fixes;
    const char* shown;  // nullptr: nothing printed
  } cases[] = {
      {84.4, 0, "84"},    {85.0, 2, "85"}, {90.0, 0, nullptr},
      {85.0, 0, nullptr}, {84.5, 0, "84"},  // an exact half goes to the even neighbour
      {85.5, 1, "86"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tas);
    index_session("s-1", c.tas, c.fixes);
    EXPECT_EQ(start("{}"), c.shown ? advice("s-1", c.shown) : "");
  }
}

TEST_F(SessionStartTest, AdviceIsFreshForSevenDays) {
  const auto week = std::chrono::hours(24 * 7);
  index_session("s-1", 60.0, 0, week);
  EXPECT_EQ(start("{}"), advice("s-1", "60"));
  index_session("s-1", 60.0, 0, week + seconds(1));
  EXPECT_EQ(start("{}"), "");
  // Any numeric offset is read; a time ahead of the clock is fresh.
  const struct {
    const char* indexed_at;
    bool fresh;
  } stamps[] = {{"2026-03-02T10:00:00Z", true},
                {"2026-03-02T12:00:00+02:00", true},
                {"2026-03-02T09:00:00-01:00", true},
                {"2026-03-02T10:00:00.5+00:00", true},
                {"2026-03-02T09:59:59+00:00", false},
                {"2026-03-02T11:59:59+02:00", false},
                {"2026-03-02T08:59:59-01:00", false},
                {"2027-01-01T00:00:00+00:00", true},
                // Years far beyond the clock's nanosecond range.
                {"0001-01-01T00:00:00Z", false},
                {"9999-12-31T23:59:59+00:00", true}};
  for (const auto& s : stamps) {
    SCOPED_TRACE(s.indexed_at);
    clock_.set_utc(std::chrono::sys_days{std::chrono::March / 9 / 2026} + std::chrono::hours(10));
    JsonValue index = read_json(".kestrelfin/claude-code/index.json");
    index[0]["indexed_at"] = s.indexed_at;
    put(".kestrelfin/claude-code/index.json", write_json_value_pretty(index));
    EXPECT_EQ(start("{}"), s.fresh ? advice("s-1", "60") : "");
  }
}

TEST_F(SessionStartTest, WithoutIndexedAtTheSummaryFileTimeCounts) {
  index_session("s-1", 60.0, 0);
  JsonValue index = read_json(".kestrelfin/claude-code/index.json");
  index[0].erase("indexed_at");
  put(".kestrelfin/claude-code/index.json", write_json_value_pretty(index));
  clock_.advance(std::chrono::minutes(1));
  EXPECT_EQ(start("{}"), advice("s-1", "60"));
  const std::string summary = dir_.file(".kestrelfin/claude-code/s-1/summary.json");
  std::filesystem::last_write_time(
      summary, std::filesystem::last_write_time(summary) - std::chrono::hours(24 * 8));
  EXPECT_EQ(start("{}"), "");
  // A file time ahead of the clock gives nothing.
  clock_.set_utc(clock_.utc_now() - std::chrono::hours(24 * 30));
  EXPECT_EQ(start("{}"), "");
}

TEST_F(SessionStartTest, UnusableDataPrintsNothing) {
  const struct {
    const char* name;
    const char* index;    // nullptr: no index file
    const char* summary;  // nullptr: no summary file
  } cases[] = {
      {"no index", nullptr, nullptr},
      {"object index", R"({"trace_id":"s-1"})", R"({"tas_score":10})"},
      {"not JSON", "[{", R"({"tas_score":10})"},
      {"empty index", "[]", R"({"tas_score":10})"},
      {"id not text", R"([{"trace_id":7}])", R"({"tas_score":10})"},
      {"no summary", R"([{"trace_id":"s-1"}])", nullptr},
      {"broken summary", R"([{"trace_id":"s-1"}])", "{"},
      {"tas not a number", R"([{"trace_id":"s-1"}])", R"({"tas_score":"10"})"},
      {"summary not an object", R"([{"trace_id":"s-1"}])", "[10]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.file(".kestrelfin"));
    if (c.index) put(".kestrelfin/claude-code/index.json", c.index);
    if (c.summary) put(".kestrelfin/claude-code/s-1/summary.json", c.summary);
    EXPECT_EQ(start("{}"), "");
    EXPECT_EQ(err_, "");
  }
  // A summary linked to an endless device is read only up to a bound.
  const std::string summary = dir_.file(".kestrelfin/claude-code/s-1/summary.json");
  std::filesystem::remove(summary);
  std::filesystem::create_symlink("/dev/zero", summary);
  EXPECT_EQ(start("{}"), "");
}

TEST_F(SessionStartTest, TopFixesAreTheFirstThreeLabels) {
  const struct {
    const char* fixes_json;  // nullptr: no fixes.json
    const char* text;
  } cases[] = {
      {nullptr, "none"},
      {"[]", "none"},
      {"{}", "none"},
      {R"([{"fix_type":"tool_schema"}])", "tool_schema (needs_review)"},
      {R"([{"fix_type":"a","risk":"safe"},{"fix_type":"b"},3,{"risk":"dangerous"},{"fix_type":"e"}])",
       "a (safe), b (needs_review), fix (needs_review)"},
      {R"([{"fix_type":"x*y z","risk":"\u00e9"}])", "x_y z (_)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    index_session("s-1", 50.0, 1);
    std::filesystem::remove(dir_.file(".kestrelfin/claude-code/s-1/fixes.json"));
    if (c.fixes_json) put(".kestrelfin/claude-code/s-1/fixes.json", c.fixes_json);
    EXPECT_EQ(start("{}"), advice("s-1", "50", c.text));
  }
}

TEST_F(SessionStartTest, IndexKeepsOneElementPerSessionNewestFirst) {
  index_session("s-1", 50.0, 1, seconds(30));
  index_session("s-2", 50.0, 1, seconds(20));
  index_session("s-1", 40.0, 1, seconds(10));
  JsonValue index = read_json(".kestrelfin/claude-code/index.json");
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0]["trace_id"], "s-1");
  EXPECT_EQ(index[0]["tas_score"], 40.0);
  EXPECT_EQ(index[1]["trace_id"], "s-2");
  EXPECT_LT(index[1]["indexed_at"].get<std::string>(), index[0]["indexed_at"].get<std::string>());

  for (int i = 3; i <= 101; ++i) {
    JsonValue summary = JsonValue::object();
    summary["trace_id"] = "s-" + std::to_string(i);
    ASSERT_TRUE(update_claude_session_index(ScopeRoot(dir_.path()), summary, clock_));
  }
  index = read_json(".kestrelfin/claude-code/index.json");
  ASSERT_EQ(index.size(), 100u);
  EXPECT_EQ(index[0]["trace_id"], "s-101");
  EXPECT_EQ(index[99]["trace_id"], "s-1");  // s-2, the oldest, was dropped

  // An index that is not an array is replaced by one holding the new summary.
  put(".kestrelfin/claude-code/index.json", R"({"trace_id":"old"})");
  ASSERT_TRUE(
      update_claude_session_index(ScopeRoot(dir_.path()), JsonValue{{"trace_id", "new"}}, clock_));
  index = read_json(".kestrelfin/claude-code/index.json");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["trace_id"], "new");
  EXPECT_EQ(index[0]["indexed_at"],
            text::format_rfc3339_utc(
                std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.utc_now())));
}

TEST(ClaudeSessionIndex, SessionFolderNames) {
  const struct {
    const char* id;
    const char* folder;
  } cases[] = {
      {"abc/def gh\xc3\xa9", "abc-def-gh-"},
      {"", "session"},
      {"..", "session"},
      {".", "session"},
      {"a.b_c-1", "a.b_c-1"},
      {"...", "..."},
      {"a\\b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_session_id(c.id), c.folder) << c.id;
}

TEST(ClaudeSessionIndex, TraceIdsCompareAsJsonValues) {
  const JsonValue with = {{"trace_id", "a"}};
  EXPECT_FALSE(trace_id_differs(with, JsonValue{{"trace_id", "a"}}));
  EXPECT_TRUE(trace_id_differs(with, JsonValue{{"trace_id", "b"}}));
  EXPECT_TRUE(trace_id_differs(with, JsonValue::object()));
  EXPECT_TRUE(trace_id_differs(with, JsonValue(3)));
  EXPECT_FALSE(trace_id_differs(JsonValue::object(), JsonValue(3)));
  EXPECT_TRUE(trace_id_differs(JsonValue{{"trace_id", 1}}, JsonValue{{"trace_id", "1"}}));
}

}  // namespace
}  // namespace kf::hosts
