// The probes and the REST routes in process: bodies to the byte, the
// not-found and failure replies, the session index pass-through, one case
// per aggregate route, the compare verdicts and the metrics text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/json/json_record.h"
#include "platform/files.h"
#include "server/router.h"
#include "server_test_util.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

namespace kf::server {
namespace {

using test::handle;
using test::header_or_none;
using test::request;

// Runs requests through a Router in process, each test starting on a fresh in-memory store. Tests
// write rows through store_ and read them back with get(), which works because the router's state
// holds a handle to the same store. A test that needs a database file, to reach it by path from a
// second connection, swaps the store with use_store() before its first request.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { use_store(*TraceStore::open_in_memory().wait()); }
  // Replaces store and router together, so that get() and store_ never refer to different
  // databases. The handle is copied into store_ first, because the next line moves it into the
  // router's state.
  void use_store(TraceStore store) {
    store_ = store;
    router_.emplace(test::app_state(std::move(store)), Router::Options{});
  }
  Response get(const std::string& target) { return handle(*router_, request("GET", target)); }

  // Both are empty until SetUp() fills them, so get() must not be called earlier.
  std::optional<TraceStore> store_;
  std::optional<Router> router_;
};

TEST_F(RoutesTest, Probes) {
  const Response health = get("/healthz");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "{\"service\":\"kestrelfin\",\"status\":\"ok\",\"version\":\"1.1.0\"}");
  EXPECT_EQ(header_or_none(health, "content-type"), "application/json");
  EXPECT_EQ(get("/readyz").body, "{\"status\":\"ready\"}");
}

TEST_F(RoutesTest, ReadinessFailsOnceTheStoreIsClosed) {
  // From here on the store's calls fail, while the router still answers. Readiness turns that into
  // a 503 with a fixed body, and the list route into a 500.
  stop_store_threads();
  const Response r = get("/readyz");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "{\"error\":\"sqlite health check failed\",\"status\":\"unavailable\"}");
  // Every other route answers the store's outermost message.
  const Response list = get("/api/traces");
  EXPECT_EQ(list.status, 500u);
  EXPECT_EQ(list.body, "{\"error\":\"all_stored\"}");
}

TEST_F(RoutesTest, AReadLockedOutPastTheBusyTimeoutIsBusyNotBroken) {
  // A store on a file system without write-ahead logging (dot-file locking
  // has no shared memory), whose writer can lock its readers out.
  test::TempDir dir;
  // The "file:" form is what lets SQLite read the vfs parameter from the name. A plain path would
  // open with the default locking.
  const std::string path = "file:" + dir.file("s.db") + "?vfs=unix-dotfile";
  StoreOptions options;
  // The short timeout bounds the wait: five requests below run into the lock, and each has to
  // outlast it before it is answered.
  options.readers = 1;
  options.read_busy_timeout_ms = 50;
  auto store = TraceStore::open(path, options).wait();
  ASSERT_TRUE(store) << store.error().chained();
  use_store(*store);
  // The row is stored before the lock is taken, so the 503 replies below cannot be mistaken for a
  // missing trace, and the last fetch can succeed.
  test::save_row(*store, "t1", "a", 80.0);
  auto other = sqlite::Database::open(path);
  ASSERT_TRUE(other);
  // The transaction stays open across the requests below, and its lock keeps the store's reader
  // out until the ROLLBACK, which also drops the inserted receipt.
  ASSERT_TRUE(
      other->execute_batch("BEGIN EXCLUSIVE; INSERT INTO otlp_receipts (name) VALUES ('x')"));
  struct Case {
    const char* target;
    const char* operation;
  };
  // The message names the store call that waited, not the route: /api/traces and /api/dashboard
  // both report all_stored.
  for (const Case& c : {Case{"/api/traces/t1", "get_trace"}, Case{"/api/traces", "all_stored"},
                        Case{"/api/kb", "list_kb_entries"}, Case{"/api/dashboard", "all_stored"}}) {
    const Response r = get(c.target);
    EXPECT_EQ(r.status, 503u) << c.target;
    EXPECT_EQ(r.body, std::string("{\"error\":\"store busy: ") + c.operation +
                          " waited past the busy timeout for another connection's lock; try "
                          "again\"}")
        << c.target;
  }
  // Readiness does not tell a locked store from a closed one; the body is the same as after
  // stop_store_threads().
  const Response ready = get("/readyz");
  EXPECT_EQ(ready.status, 503u);
  EXPECT_EQ(ready.body, "{\"error\":\"sqlite health check failed\",\"status\":\"unavailable\"}");
  ASSERT_TRUE(other->execute_batch("ROLLBACK"));
  // The same store and router recover as soon as the lock is gone, with nothing reopened.
  EXPECT_EQ(get("/api/traces/t1").status, 200u);
  EXPECT_EQ(get("/readyz").status, 200u);
}

TEST_F(RoutesTest, IndexListsTenEndpoints) {
  // The reply is compared whole, including the two spaces that pad "GET" in each entry. The list
  // is narrower than the set of routes that answer: /api/kb, /api/compare and /api/metrics are
  // tested below but do not appear in it.
  EXPECT_EQ(get("/api").body,
            "{\"endpoints\":[\"POST /api/audit\",\"POST /api/import\",\"GET  "
            "/api/claude-sessions\",\"GET  /api/traces\",\"GET  /api/traces/:id\",\"DELETE "
            "/api/traces/:id\",\"GET  /api/dashboard\",\"GET  /api/agents\",\"GET  "
            "/api/agents/:name\",\"POST /v1/traces\"],\"service\":\"KestrelFin "
            "API\",\"version\":\"1.1.0\"}");
}

TEST_F(RoutesTest, TraceRowsListFetchAndDelete) {
  EXPECT_EQ(get("/api/traces").body, "[]");
  // A row without a score, with 0 tokens saved and 3 steps; the listing shows 30 total tokens for
  // it, 10 a step.
  test::save_row(*store_, "bare", "a", std::nullopt, 0, 3);
  const Response list = get("/api/traces");
  EXPECT_EQ(list.status, 200u);
  // A missing score and grade are written as null, not left out.
  EXPECT_NE(list.body.find("\"trace_id\":\"bare\",\"agent_name\":\"a\",\"framework\":\"raw\","
                           "\"total_steps\":3,\"total_tokens\":30,\"tas_score\":null,"
                           "\"grade\":null,"),
            std::string::npos)
      << list.body;
  // The fragment above pins only some fields. This compares the whole body with the store's own
  // summaries put through the same codec.
  std::string rows;
  json::Codec<std::vector<TraceSummary>>::write(json::Out{rows}, *store_->list_traces().wait());
  EXPECT_EQ(list.body, rows);

  const Response one = get("/api/traces/bare");
  EXPECT_EQ(one.status, 200u);
  // The reply opens with the time of storing, which the test does not fix, so only its two ends
  // are checked.
  EXPECT_TRUE(one.body.starts_with("{\"stored_at\":\"")) << one.body;
  EXPECT_TRUE(one.body.ends_with(",\"report\":null}")) << one.body;

  const Response missing = get("/api/traces/abc");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "{\"error\":\"Trace 'abc' not found\"}");

  // Deletion is idempotent: a stored id and one that never existed get the same empty 204.
  for (const char* id : {"bare", "never-stored"}) {
    const Response del = handle(*router_, request("DELETE", std::string("/api/traces/") + id));
    EXPECT_EQ(del.status, 204u) << id;
    EXPECT_EQ(del.body, "") << id;
  }
  EXPECT_EQ(get("/api/traces").body, "[]");
}

TEST_F(RoutesTest, KnowledgeBaseRowsAndADamagedOne) {
  test::TempDir dir;
  const std::string path = dir.file("kb.db");
  // The damaged row has to be inserted by path behind the store's back, which the in-memory store
  // does not allow.
  use_store(*TraceStore::open(path).wait());
  EXPECT_EQ(get("/api/kb").body, "[]");
  EXPECT_EQ(get("/api/kb/k1").body, "{\"error\":\"KB entry 'k1' not found\"}");

  KgpEntry entry;
  entry.kb_id = "k1";
  entry.source_trace_id = "t1";
  entry.agent_name = "a";
  entry.tas_score = 91.5;
  entry.path.push_back(KgpStep{});
  ASSERT_TRUE(store_->save_kb_entry(entry).wait());
  std::string expected;
  entry.write_json(expected);
  EXPECT_EQ(get("/api/kb/k1").body, expected);
  EXPECT_EQ(get("/api/kb").body, "[" + expected + "]");

  // The text is valid JSON, but kb_id is a number where a string is expected, so decoding fails.
  // One such row fails the whole listing as well as its own fetch.
  test::raw_sql(path, "INSERT INTO kb_entries (id, data) VALUES ('bad', '{\"kb_id\":1}')");
  for (const char* target : {"/api/kb", "/api/kb/bad"}) {
    const Response r = get(target);
    EXPECT_EQ(r.status, 500u) << target;
    EXPECT_EQ(r.body, "{\"error\":\"deserialise KgpEntry\"}") << target;
  }
  // Deleting does not need to decode the row, so a damaged entry can be removed, and the listing
  // then works again.
  EXPECT_EQ(handle(*router_, request("DELETE", "/api/kb/bad")).status, 204u);
  EXPECT_EQ(get("/api/kb").body, "[" + expected + "]");
}

// The bounded listing: the slice of the store's order asked for, the number
// of entries in X-Total-Count, a refusal for a value out of range; also
// over a row written by another program (read from its own text).
TEST_F(RoutesTest, KnowledgeBasePages) {
  test::TempDir dir;
  const std::string path = dir.file("kb.db");
  use_store(*TraceStore::open(path).wait());
  // The expected JSON of each entry, in listing order: texts[i] belongs to "k" followed by i.
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    KgpEntry entry;
    entry.kb_id = "k" + std::to_string(i);
    entry.agent_name = "a";
    ASSERT_TRUE(store_->save_kb_entry(entry).wait());
    texts.emplace_back();
    entry.write_json(texts.back());
  }
  KgpEntry foreign;
  foreign.kb_id = "k4";
  foreign.task_hint = "spaced";
  texts.emplace_back();
  foreign.write_json(texts.back());
  // The stored text begins with a space that texts.back() lacks, so the expected pages also check
  // that the reply does not carry it over.
  test::raw_sql(path, "INSERT INTO kb_entries (id, data) VALUES ('k4', '" + std::string(" ") +
                          texts.back() + "')");
  // Builds the array of entries from `from` up to but not including `to`: joined(3, 5) is k3 and
  // k4.
  auto joined = [&](std::size_t from, std::size_t to) {
    std::string out = "[";
    for (std::size_t i = from; i < to; ++i) out += (i > from ? "," : "") + texts[i];
    return out + "]";
  };
  struct Case {
    const char* target;
    std::string body;
  };
  // An offset past the end is an empty page, not an error, and the total stays 5 whatever slice is
  // asked for. 1000 is the largest limit accepted; 1001 is refused below.
  const Case pages[] = {
      {"/api/kb?limit=2", joined(0, 2)},
      {"/api/kb?offset=3&limit=2", joined(3, 5)},
      {"/api/kb?limit=1000&offset=4", joined(4, 5)},
      {"/api/kb?offset=9&limit=2", "[]"},
  };
  for (const auto& c : pages) {
    const Response r = get(c.target);
    EXPECT_EQ(r.status, 200u) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(header_or_none(r, "x-total-count"), "5") << c.target;
  }
  EXPECT_EQ(get("/api/kb").body, joined(0, 5));
  // Without a limit the route gives every entry and sends no count header; "(none)" is the
  // helper's answer for an absent header.
  EXPECT_EQ(header_or_none(get("/api/kb"), "x-total-count"), "(none)");

  // An offset is refused without a limit, even a valid one. A sign is refused too, so "+2" fails
  // although it reads as a number.
  const char* refused[] = {"/api/kb?limit=0",  "/api/kb?limit=1001",        "/api/kb?limit=two",
                           "/api/kb?offset=3", "/api/kb?offset=-1&limit=2", "/api/kb?limit=+2",
                           "/api/kb?limit="};
  for (const char* target : refused) {
    const Response r = get(target);
    EXPECT_EQ(r.status, 400u) << target;
    EXPECT_NE(r.body.find("must be a whole number"), std::string::npos) << target << r.body;
  }
}

// Runs the test body in a fresh working directory.
class ScopedWorkingDir {
 public:
  // The old directory is saved in the initialiser, before the body changes it. The destructor
  // restores it even when an ASSERT leaves the test early, which matters because the working
  // directory belongs to the whole process.
  explicit ScopedWorkingDir(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDir() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST_F(RoutesTest, ClaudeSessionIndexIsPassedThroughCompactAndSorted) {
  test::TempDir dir;
  // Declared after `dir` and so destroyed first: the process leaves the temporary directory before
  // `dir` is cleaned up.
  ScopedWorkingDir cwd(dir.path());
  EXPECT_EQ(get("/api/claude-sessions").body, "[]");  // no file
  std::filesystem::create_directories(".kestrelfin/claude-code");
  struct Case {
    const char* file;
    const char* answer;
  };
  // Of duplicate keys the last one wins, so "a" is "later" and not the object. Text that does not
  // parse, has something after the value or is not valid UTF-8 is answered as an empty list with
  // status 200.
  const Case cases[] = {
      {"{\n  \"b\": [1, 2],\n  \"a\": {\"z\": 1, \"y\": 2},\n  \"a\": \"later\"\n}\n",
       "{\"a\":\"later\",\"b\":[1,2]}"},
      {"[{\"s\": \"x\"}]", "[{\"s\":\"x\"}]"},
      {"not json", "[]"},
      {"{} trailing", "[]"},
      {"\"\xFF\"", "[]"},
  };
  for (const auto& c : cases) {
    // The same router serves each case, so the index must be read anew on every request; a cached
    // copy would fail from the second case on.
    ASSERT_TRUE(platform::write_file_atomic(".kestrelfin/claude-code/index.json", c.file));
    const Response r = get("/api/claude-sessions");
    EXPECT_EQ(r.status, 200u) << c.file;
    EXPECT_EQ(r.body, c.answer) << c.file;
  }
}

TEST_F(RoutesTest, AggregateRoutesOneCaseEach) {
  test::save_row(*store_, "t1", "alpha", 80.0, 400);
  test::save_row(*store_, "t2", "alpha", 85.0, 100);
  test::save_row(*store_, "t3", "beta", std::nullopt);

  // alpha's figures: (80 + 85) / 2 = 82.5, 400 + 100 = 500 tokens saved, and 500 tokens at $3 per
  // million = 0.0015.
  const Response agent = get("/api/agents/alpha");
  EXPECT_EQ(agent.status, 200u);
  EXPECT_EQ(agent.body,
            "{\"agent_name\":\"alpha\",\"trace_count\":2,\"avg_tas\":82.5,\"avg_tokens\":20.0,"
            "\"min_tas\":80.0,\"max_tas\":85.0,\"total_tokens_saved\":500,"
            "\"total_cost_saved_usd\":0.0015}");
  // Agent names match by case.
  const Response unknown = get("/api/agents/Alpha");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "{\"error\":\"Agent 'Alpha' not found\"}");

  // An agent without any score has an average of 0.0 but null for its minimum and maximum.
  const Response agents = get("/api/agents");
  EXPECT_EQ(agents.status, 200u);
  EXPECT_TRUE(
      agents.body.starts_with("[{\"agent_name\":\"beta\",\"trace_count\":1,\"avg_tas\":0.0,"
                              "\"avg_tokens\":20.0,\"min_tas\":null,\"max_tas\":null,"))
      << agents.body;

  // The average covers scored rows only. Counting beta's unscored row as zero would give 55.0
  // instead of 82.5.
  const Response dash = get("/api/dashboard");
  EXPECT_EQ(dash.status, 200u);
  EXPECT_TRUE(
      dash.body.starts_with("{\"total_traces\":3,\"total_agents\":2,\"avg_tas\":82.5,"
                            "\"total_tokens_saved\":500,\"total_cost_saved_usd\":0.0,"))
      << dash.body;
}

TEST_F(RoutesTest, CompareVerdicts) {
  struct Case {
    std::optional<double> a;
    std::optional<double> b;
    const char* tas_diff;
    const char* verdict;
  };
  // The difference is b minus a, with a missing score taken as 0. A change must exceed 5 points to
  // count, so exactly 5.0 either way is not significant. The last case, 70.0 - 70.04 = -0.04,
  // rounds to one decimal and keeps its minus sign.
  const Case cases[] = {
      {70.0, 76.5, "6.5", "B improved by 6.5 TAS points"},
      {80.0, 72.4, "-7.6", "B regressed by 7.6 TAS points"},
      {70.0, 75.0, "5.0", "No significant change (+5.0 TAS points)"},
      {75.0, 70.0, "-5.0", "No significant change (-5.0 TAS points)"},
      {std::nullopt, 60.0, "60.0", "B improved by 60.0 TAS points"},
      {std::nullopt, std::nullopt, "0.0", "No significant change (+0.0 TAS points)"},
      {70.04, 70.0, "-0.0", "No significant change (-0.0 TAS points)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string a = "a" + std::to_string(n);
    // The increment comes with the second name, so both rows of a pair share one number: a0 with
    // b0, a1 with b1.
    const std::string b = "b" + std::to_string(n++);
    test::save_row(*store_, a, "x", c.a, 120);
    test::save_row(*store_, b, "y", c.b, 30);
    const Response r = get("/api/compare?a=" + a + "&b=" + b);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_NE(r.body.find(std::string(",\"tas_diff\":") + c.tas_diff + ","), std::string::npos)
        << r.body;
    EXPECT_TRUE(r.body.ends_with(std::string(",\"verdict\":\"") + c.verdict + "\"}")) << r.body;
    // 30 - 120 = -90 tokens; checked only for pairs where both rows have a score.
    if (c.a && c.b) {
      EXPECT_NE(r.body.find("\"tokens_saved_diff\":-90,"), std::string::npos);
    }
  }
  const Response first = get("/api/compare?a=a0&b=b0");
  EXPECT_TRUE(first.body.starts_with("{\"a\":{\"trace_id\":\"a0\",")) << first.body;
}

TEST_F(RoutesTest, CompareQueryRefusalsAndMissingRows) {
  // The space in the id makes the cases below depend on query decoding.
  test::save_row(*store_, "x y", "x", 50.0);
  struct Case {
    const char* query;
    unsigned status;
    const char* body;
  };
  // `a` is looked up before `b`, so "nope" is named when both are missing. In the next case the
  // error names nope2, which shows that "x+y" was decoded to "x y" and found. An unknown parameter
  // such as `c` is ignored, and a null body means that only the status is checked.
  const Case cases[] = {
      {"a=x", 400, "Failed to deserialize query string: missing field `b`"},
      {"b=x", 400, "Failed to deserialize query string: missing field `a`"},
      {"a=x&a=y&b=z", 400, "Failed to deserialize query string: duplicate field `a`"},
      {"a=nope&b=nope2", 404, "{\"error\":\"Trace 'nope' not found\"}"},
      {"a=x+y&b=nope2", 404, "{\"error\":\"Trace 'nope2' not found\"}"},
      {"a=x%20y&b=x+y&c=1", 200, nullptr},
  };
  for (const auto& c : cases) {
    const Response r = get(std::string("/api/compare?") + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.query;
    }
    // A malformed query is refused in plain text, unlike the JSON error for a missing trace.
    if (c.status == 400) {
      EXPECT_EQ(header_or_none(r, "content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(RoutesTest, MetricsText) {
  test::TempDir dir;
  const std::string path = dir.file("m.db");
  use_store(*TraceStore::open(path).wait());
  test::save_row(*store_, "t1", "alpha", 80.0, 400);
  test::save_row(*store_, "t2", "alpha", 85.0, 100);
  const Response r = get("/api/metrics");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(header_or_none(r, "content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // Whole values are printed without a decimal point (500, 0), while the average keeps its
  // fraction.
  EXPECT_EQ(r.body,
            "# HELP kestrelfin_traces_total Total number of traces stored\n"
            "# TYPE kestrelfin_traces_total gauge\n"
            "kestrelfin_traces_total 2\n"
            "# HELP kestrelfin_agents_total Number of distinct agents seen\n"
            "# TYPE kestrelfin_agents_total gauge\n"
            "kestrelfin_agents_total 1\n"
            "# HELP kestrelfin_avg_tas_score Average TAS score across all traces\n"
            "# TYPE kestrelfin_avg_tas_score gauge\n"
            "kestrelfin_avg_tas_score 82.5\n"
            "# HELP kestrelfin_tokens_saved_total Cumulative tokens saved across all traces\n"
            "# TYPE kestrelfin_tokens_saved_total counter\n"
            "kestrelfin_tokens_saved_total 500\n"
            "# HELP kestrelfin_cost_saved_usd_total Cumulative USD saved (rough estimate at $3/M "
            "tokens)\n"
            "# TYPE kestrelfin_cost_saved_usd_total counter\n"
            "kestrelfin_cost_saved_usd_total 0\n");

  // One undecodable row fails the whole scrape. The error is still a "#" line, which the metrics
  // format treats as a comment, and the dashboard reports the same message as JSON.
  test::raw_sql(path, "INSERT INTO traces (id, data) VALUES ('bad', 'not json')");
  const Response broken = get("/api/metrics");
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(header_or_none(broken, "content-type"), "text/plain");
  EXPECT_EQ(broken.body, "# error fetching metrics: deserialise StoredTrace\n");
  EXPECT_EQ(get("/api/dashboard").body, "{\"error\":\"deserialise StoredTrace\"}");
}

}  // namespace
}  // namespace kf::server
