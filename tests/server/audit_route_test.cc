// The audit and import routes in process: the hermetic answer to the key,
// what a stored audit leaves behind (row, anomalies, knowledge base), the
// capture threshold, a failing save, the body reader's refusals and the
// import route's formats, limits and dry run.
#include "server/audit_route.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "server/router.h"
#include "server_test_util.h"
#include "support/temp_dir.h"

namespace kf::server {
namespace {

using test::handle;
using test::parse_json;
using test::request;

// A native trace of `steps` steps: a reasoning step first, then tool calls.
std::string trace_text(const std::string& id, const std::string& agent, int steps,
                       const std::string& task = "Find the refund policy for order 7") {
  // The JSON is put together as text, so its key order is known and a test can take the digest of
  // exactly what it posts.
  std::string out = "{\"trace_id\":";
  // append_escaped writes the quotes as well, which is why none stand around the value here.
  json::append_escaped(out, id);
  out += ",\"agent_name\":";
  json::append_escaped(out, agent);
  out += ",\"framework\":\"native\",\"steps\":[";
  for (int i = 0; i < steps; ++i) {
    if (i > 0) out += ',';
    const std::string n = std::to_string(i + 1);
    if (i == 0) {
      // The task becomes the content of the first step, where the knowledge base test expects it
      // to be matched against an entry's task hint.
      out += "{\"id\":1,\"type\":\"reasoning\",\"content\":";
      json::append_escaped(out, task);
      out += ",\"tokens\":40}";
    } else {
      // Ids count from 1, so i = 1 gives "look up record 2". A trace of 3 steps adds up to 40 + 25
      // + 25 = 90 tokens.
      out += "{\"id\":" + n + ",\"type\":\"tool_call\",\"content\":\"look up record " + n +
             "\",\"tokens\":25,\"tool_name\":\"lookup\",\"tool_success\":true}";
    }
  }
  out += "]}";
  return out;
}

// The trace goes in as raw JSON, not as a string. When not hermetic, the key is left out
// altogether, so those tests also cover its default.
std::string audit_body(const std::string& trace, bool hermetic) {
  return "{\"trace\":" + trace + (hermetic ? ",\"hermetic\":true}" : "}");
}

// The keys of a JSON object text, in the order written.
std::vector<std::string> top_level_keys(const std::string& text) {
  std::vector<std::string> keys;
  json::Reader r(text);
  // Works on the text itself, so the written order and repeated keys stay visible. The callback
  // has to consume each value; without skip_value the reader would stand on the value when it
  // expects the next key.
  auto s = json::read_map(r, "an object", [&](std::string key) -> Status {
    keys.push_back(std::move(key));
    return r.skip_value();
  });
  EXPECT_TRUE(s) << text;
  return keys;
}

// Drives a router in process over a store the test can also reach directly. Tests prepare or
// inspect data through store_ and send requests through post and get; both sides see the same
// rows.
class AuditRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { use_store(*TraceStore::open_in_memory().wait()); }
  // Replaces the whole stack, so a test can switch to a store of its own after SetUp. One handle
  // stays in store_ and the other moves into the state. The state is made before the router, which
  // is built from it.
  void use_store(TraceStore store) {
    store_ = store;
    state_.emplace(test::app_state(std::move(store)));
    router_.emplace(*state_, Router::Options{});
  }
  // The type can be replaced so that tests can reach the refusals which depend on the header.
  Response post(const std::string& target, std::string body,
                std::string type = "application/json") {
    Request r = request("POST", target, {{"Content-Type", std::move(type)}});
    r.body = std::move(body);
    return handle(*router_, std::move(r));
  }
  Response get(const std::string& target) { return handle(*router_, request("GET", target)); }

  // Optionals allow the three to be filled in SetUp and again by use_store. On destruction the
  // router goes first, then the state it was built from, then the store.
  std::optional<TraceStore> store_;
  std::optional<AppState> state_;
  std::optional<Router> router_;
};

TEST_F(AuditRouteTest, HermeticAuditAnswersWithoutTouchingTheStore) {
  // Subscribed before the post, so that the event can be picked up afterwards without waiting.
  EventSubscription events = state_->events.subscribe();
  // Keys out of order, blanks and a repeated key (the later value stands):
  // the digest is of the sorted compact text.
  const std::string trace =
      "{ \"trace_id\": \"early\", "
      "\"steps\": [{\"type\":\"reasoning\",\"id\":1,\"content\":\"Plan the lookup\",\"tokens\":30},"
      "{\"id\":2,\"type\":\"tool_call\",\"content\":\"lookup order\",\"tokens\":20,"
      "\"tool_name\":\"lookup\"}], \"agent_name\": \"bot\", \"trace_id\": \"h-1\", "
      "\"framework\": \"native\" }";
  const Response r = post("/api/audit", audit_body(trace, true));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(test::header_or_none(r, "content-type"), "application/json");
  // Both the set of keys and their order in the reply are fixed here; a new field has to be added
  // at its place in this list.
  EXPECT_EQ(top_level_keys(r.body),
            (std::vector<std::string>{"trace_id", "agent_name", "framework", "total_steps",
                                      "total_tokens", "tas_score", "grade", "tokens_saved",
                                      "report_markdown", "captured_to_kb", "kb_match", "anomalies",
                                      "avs", "fixes", "manifest"}));
  const JsonValue v = parse_json(r.body);
  // The trace names its id twice, "early" and then "h-1"; the later one is used here, in the
  // report and in the event.
  EXPECT_EQ(v["trace_id"], "h-1");
  EXPECT_EQ(v["total_steps"], 2);
  // The exact grade is left open, so a change in scoring need not break this test. The event
  // further down must carry the same one.
  const std::string grade = v["grade"].get<std::string>();
  EXPECT_TRUE(grade == "EXCELLENT" || grade == "GOOD" || grade == "FAIR" || grade == "POOR")
      << grade;
  EXPECT_EQ(v["captured_to_kb"], false);
  EXPECT_TRUE(v["kb_match"].is_null());
  EXPECT_EQ(v["anomalies"], JsonValue::array());
  EXPECT_NE(v["report_markdown"].get<std::string>().find("h-1"), std::string::npos);

  const JsonValue& m = v["manifest"];
  // A hermetic run uses no history, so the baselines are null and the count of earlier sequences
  // is 0, not null.
  EXPECT_EQ(m["hermetic"], true);
  EXPECT_TRUE(m["historical_median_steps"].is_null());
  EXPECT_TRUE(m["baseline_tokens"].is_null());
  EXPECT_EQ(m["n_historical_sequences"], 0);
  EXPECT_EQ(m["similarity_backend"], "bow");
  EXPECT_EQ(m["tool_version"], "1.1.0");
  EXPECT_EQ(m["min_steps"], 2);
  EXPECT_DOUBLE_EQ(m["weights"]["srr"].get<double>(), 0.17);
  EXPECT_DOUBLE_EQ(m["weights"]["tur"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(m["weights"]["obs"].get<double>(), 0.06);
  // The expected digest is taken after parsing and writing again. A digest of the posted bytes
  // would differ, because of the blanks, the key order and the repeated key.
  EXPECT_EQ(m["trace_sha256"], sha256_hex(json::to_compact_text(parse_json(trace))));

  // Neither a trace row nor a knowledge base entry may be left behind.
  EXPECT_EQ(get("/api/traces").body, "[]");
  EXPECT_EQ(get("/api/kb").body, "[]");
  // The event goes out even so.
  EventReceipt sent = events.try_receive();
  ASSERT_EQ(sent.kind, EventReceipt::Kind::event);
  const JsonValue ev = parse_json(sent.event->write_json());
  EXPECT_EQ(ev["type"], "trace_analysed");
  EXPECT_EQ(ev["trace_id"], "h-1");
  EXPECT_EQ(ev["grade"], grade);
  // A second receive finds nothing, so one audit sends exactly one event.
  EXPECT_EQ(events.try_receive().kind, EventReceipt::Kind::empty);
}

TEST_F(AuditRouteTest, StoredAuditCarriesItsAnomaliesIntoTheRow) {
  // Five earlier reports of the agent, all at TAS 80: any other TAS is an
  // anomaly against a spread floored at 0.01.
  for (int i = 0; i < 5; ++i) test::save_row(*store_, "old-" + std::to_string(i), "bot", 80.0);
  // Without the hermetic key the audit reads the agent's five rows and then stores its own result.
  const Response r = post("/api/audit", audit_body(trace_text("new-1", "bot", 4), false));
  ASSERT_EQ(r.status, 200u) << r.body;
  const JsonValue answer = parse_json(r.body);
  // Guards the access to the first anomaly below.
  ASSERT_FALSE(answer["anomalies"].empty()) << r.body;
  EXPECT_EQ(answer["anomalies"][0]["metric"], "tas_score");
  // The mean of five scores of 80 is 80. It would move if the new report were counted in its own
  // baseline.
  EXPECT_EQ(answer["anomalies"][0]["baseline_mean"], 80.0);
  EXPECT_EQ(answer["manifest"]["hermetic"], false);
  // The audited trace has 4 steps, so a median of 2 comes from the earlier rows alone; the count
  // of 5 likewise leaves the new trace out.
  EXPECT_EQ(answer["manifest"]["historical_median_steps"], 2.0);
  EXPECT_EQ(answer["manifest"]["n_historical_sequences"], 5);
  // History gives the steps' median and the tool sequences, never a token
  // baseline, on this route.
  EXPECT_TRUE(answer["manifest"]["baseline_tokens"].is_null());

  const Response row = get("/api/traces/new-1");
  ASSERT_EQ(row.status, 200u);
  const JsonValue stored = parse_json(row.body);
  // The stored report must equal the answer, so the anomalies have to be in the report before it
  // is saved.
  EXPECT_EQ(stored["report"]["anomalies"], answer["anomalies"]);
  EXPECT_EQ(stored["report"]["manifest"], answer["manifest"]);
  // The stored trace is the marked one.
  EXPECT_EQ(stored["trace"]["trace_id"], "new-1");
}

// A match needs the same agent and a similar task, and must come from another trace. The entry is
// saved directly, so the test does not depend on the score of an earlier audit.
TEST_F(AuditRouteTest, KnowledgeBaseMatchSkipsTheSameTrace) {
  const std::string task = "Find the refund policy for order 7";
  KgpEntry entry;
  entry.kb_id = "K";
  entry.source_trace_id = "t-1";
  entry.agent_name = "bot";
  entry.task_hint = task;
  entry.tas_score = 91.0;
  entry.grade = "EXCELLENT";
  ASSERT_TRUE(store_->save_kb_entry(entry).wait());

  // The trace id equals the entry's source, so the entry is passed over although agent and task
  // agree.
  const Response same = post("/api/audit", audit_body(trace_text("t-1", "bot", 3, task), false));
  ASSERT_EQ(same.status, 200u) << same.body;
  EXPECT_TRUE(parse_json(same.body)["kb_match"].is_null());

  // Only the trace id differs now. The first step repeats the task hint word for word, which gives
  // a similarity of exactly 1.0.
  const Response other = post("/api/audit", audit_body(trace_text("t-2", "bot", 3, task), false));
  ASSERT_EQ(other.status, 200u) << other.body;
  const JsonValue match = parse_json(other.body)["kb_match"];
  ASSERT_TRUE(match.is_object()) << other.body;
  EXPECT_EQ(match["entry"]["kb_id"], "K");
  EXPECT_EQ(match["similarity"], 1.0);
  EXPECT_EQ(top_level_keys(json::to_compact_text(match)),
            (std::vector<std::string>{"entry", "similarity"}));

  // Another agent's audit of the same task matches nothing.
  const Response foreign = post("/api/audit", audit_body(trace_text("t-3", "Bot", 3, task), false));
  // "Bot" and "bot" count as two agents, as the comparison keeps case.
  EXPECT_TRUE(parse_json(foreign.body)["kb_match"].is_null());
}

TEST_F(AuditRouteTest, CaptureStartsAtEightyFive) {
  struct Case {
    double tas;
    bool captured;
  };
  // The threshold itself is included: 85.0 is captured and 84.99 is not.
  const Case cases[] = {{85.0, true}, {84.99, false}, {97.5, true}};
  for (const auto& c : cases) {
    // Trace and report are filled by hand and passed straight to the saving step, because a score
    // computed by a real audit could not be set to the exact edge.
    Trace trace;
    // Gives ids such as "cap-84.990000". They differ from row to row, so the search below cannot
    // find the entry of an earlier one.
    trace.trace_id = "cap-" + std::to_string(c.tas);
    trace.agent_name = "capturer";
    TraceReport report;
    report.score.score = c.tas;
    boost::asio::io_context io;
    // The outer optional stays empty until the coroutine has finished; the inner expected tells
    // success from an error.
    std::optional<std::expected<KbOutcome, ApiError>> out;
    // The coroutine captures locals by reference. This holds because io.run() below works until it
    // is done, before any of them goes out of scope.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          out = co_await save_and_match_audit(*state_, trace, report);
        },
        boost::asio::detached);
    io.run();
    // Tests both layers before the outcome is read: that the coroutine finished, and that it gave
    // no error.
    ASSERT_TRUE(out && *out) << c.tas;
    EXPECT_EQ((*out)->captured, c.captured) << c.tas;
    auto entries = store_->list_kb_entries().wait();
    ASSERT_TRUE(entries);
    // Looks in the store as well, so the flag in the outcome cannot claim a capture that was not
    // written.
    const bool found = std::any_of(entries->begin(), entries->end(), [&](const KgpEntry& e) {
      return e.source_trace_id == trace.trace_id;
    });
    EXPECT_EQ(found, c.captured) << c.tas;
    // The trace row is written whatever the score; only the knowledge base entry depends on the
    // threshold.
    EXPECT_TRUE(store_->get_trace(trace.trace_id).wait()->has_value()) << c.tas;
  }
}

TEST_F(AuditRouteTest, AFailingSaveAnswersItsContextOnly) {
  test::TempDir dir;
  const std::string db = dir.file("store.db");
  // A file is used because raw_sql opens the database by its path. The store is opened first,
  // since the trigger can only be made on a traces table that exists.
  use_store(*TraceStore::open(db).wait());
  // From here on every insert into traces is aborted with this text, while reads still work.
  test::raw_sql(db,
                "CREATE TRIGGER refuse_rows BEFORE INSERT ON traces BEGIN "
                "SELECT RAISE(ABORT, 'disk on fire'); END;");
  const Response r = post("/api/audit", audit_body(trace_text("s-1", "bot", 3), false));
  EXPECT_EQ(r.status, 500u);
  // The reply names the failed operation only. The database's own text, "disk on fire", must not
  // reach the client.
  EXPECT_EQ(r.body, "{\"error\":\"save_trace\"}");
  // A hermetic audit never writes, so it still succeeds.
  EXPECT_EQ(post("/api/audit", audit_body(trace_text("s-1", "bot", 3), true)).status, 200u);
}

// Refusals fall into four kinds: 415 for the content type, 413 for the size, 400 for text that is
// not JSON and 422 for JSON of the wrong shape. All are plain text, unlike the JSON errors that
// the route gives for a bad trace.
TEST_F(AuditRouteTest, BodyReaderRefusals) {
  const std::string trace = trace_text("b-1", "bot", 2);
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    unsigned status;
    std::string starts;  // the reply's text begins so
  };
  // The two prefixes keep 400 and 422 apart: the first for text that cannot be parsed, the second
  // for valid JSON that does not fit the request.
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // The large body is one byte over the limit and all blanks, yet gets 413 and no parse error. A
  // repeated request field is refused, although a repeated key inside a trace is not. Byte
  // positions count from 0: in the "not UTF-8" row the key, colon and opening quote end at byte 9,
  // a and b are 10 and 11, and the bad byte is 12. A cut sequence is reported where it begins.
  const std::vector<Case> cases = {
      {"text/plain", "text/plain", audit_body(trace, true), 415,
       "Expected request with `Content-Type: application/json`"},
      {"no type", "", audit_body(trace, true), 415, "Expected request"},
      {"too large", "application/json", std::string(kRequestBodyLimitBytes + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"cut short", "application/json", "{", 400, parse + "EOF while parsing"},
      {"two values", "application/json", "{} {}", 400, parse},
      {"no trace", "application/json", "{\"hermetic\":true}", 422, shape + "missing field `trace`"},
      {"twice", "application/json", "{\"trace\":1,\"trace\":2}", 422,
       shape + "duplicate field `trace`"},
      {"hermetic text", "application/json", "{\"trace\":{},\"hermetic\":\"yes\"}", 422, shape},
      {"empty array", "application/json", "[]", 422, shape},
      {"too deep", "application/json",
       "{\"trace\":" + std::string(200, '[') + std::string(200, ']') + "}", 400,
       parse + "recursion limit exceeded"},
      {"a number", "application/json", "5", 422, shape},
      // Not UTF-8 is not JSON text, whatever the bytes would spell.
      {"not UTF-8", "application/json", "{\"trace\":\"ab\xff\"}", 400,
       parse + "invalid UTF-8 at byte 12"},
      {"cut sequence", "application/json", "{\"hermetic\":true,\"trace\":\"\xc3", 400,
       parse + "invalid UTF-8 at byte 26"},
  };
  for (const auto& c : cases) {
    const Response r = post("/api/audit", c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << c.name << ": " << r.body;
    EXPECT_EQ(test::header_or_none(r, "content-type"), "text/plain; charset=utf-8") << c.name;
  }
  // The 422 text names the request type, so each route must pass its own.
  EXPECT_NE(post("/api/audit", "5").body.find("struct AuditRequest"), std::string::npos);
  EXPECT_NE(post("/api/import", "5").body.find("struct ImportRequest"), std::string::npos);
  // A JSON type with a suffix and parameters is read; so is the array form.
  EXPECT_EQ(
      post("/api/audit", "[" + trace + ",true]", "application/vnd.kf+json; charset=utf-8").status,
      200u);
}

TEST_F(AuditRouteTest, TraceErrorsAnswerFourHundred) {
  // The request itself is well formed, so this is no 422; the trace reader refuses steps that are
  // a number and the route answers with a JSON error.
  const Response ingest = post("/api/audit", "{\"trace\":{\"steps\":5}}");
  EXPECT_EQ(ingest.status, 400u);
  EXPECT_TRUE(ingest.body.starts_with("{\"error\":\"Ingest error: ")) << ingest.body;

  // A large posted text is echoed by its first 200 characters only.
  const std::string large = "\"" + std::string(1 << 20, 'x') + "\"";
  // Each route gets the large text in the field its error message echoes: the steps of the trace,
  // or the format name.
  for (const auto& [path, field] : {std::pair{"/api/audit", "trace"}, {"/api/import", "format"}}) {
    // The native reader takes a trace that names steps, and echoes them.
    const std::string value =
        path == std::string_view("/api/audit") ? "{\"steps\":" + large + "}" : large;
    // One body shape serves both routes. The audit request also carries the data field here, and
    // that does not stop it from reaching the trace error.
    const Response echoed =
        post(path, std::string("{\"data\":\"{}\",\"") + field + "\":" + value + "}");
    EXPECT_EQ(echoed.status, 400u) << field;
    // The posted text is over a million characters long; 600 bytes leave room for the message
    // around the 200 that are kept.
    EXPECT_LT(echoed.body.size(), 600u) << field;
    EXPECT_NE(echoed.body.find(std::string(200, 'x') + "\u2026"), std::string::npos) << echoed.body;
    // Together with the check above this fixes the cut at exactly 200 characters, followed by an
    // ellipsis.
    EXPECT_EQ(echoed.body.find(std::string(201, 'x')), std::string::npos) << field;
  }

  // One step above the maximum. The limit holds for a hermetic audit too.
  const Response limit = post("/api/audit", audit_body(trace_text("big", "bot", 50001), true));
  EXPECT_EQ(limit.status, 400u);
  EXPECT_EQ(limit.body, "{\"error\":\"Trace has 50001 steps; maximum is 50000\"}");
}

// A trace id no route could address afterwards (GET and DELETE
// /api/traces/:id) is refused at every entry; the longest allowed one is
// stored and can be read and removed.
TEST_F(AuditRouteTest, TraceIdsAreBoundedToWhatRoutesCanAddress) {
  // The limit is 1024 bytes, so adding one character gives the 1025 named in the refusal.
  const std::string longest(kMaxTraceIdBytes, 'i');
  const std::string too_long = longest + "i";
  const std::string refusal = "{\"error\":\"Trace id has 1025 bytes; maximum is 1024\"}";
  for (bool hermetic : {true, false}) {
    const Response r = post("/api/audit", audit_body(trace_text(too_long, "bot", 2), hermetic));
    EXPECT_EQ(r.status, 400u) << hermetic;
    EXPECT_EQ(r.body, refusal) << hermetic;
  }
  // Import refuses the id with and without an audit, although it stores nothing in either case.
  for (const char* audit : {"false", "true"}) {
    std::string body = "{\"data\":";
    json::append_escaped(body, trace_text(too_long, "bot", 2));
    body += std::string(",\"audit\":") + audit + "}";
    const Response r = post("/api/import", body);
    EXPECT_EQ(r.status, 400u) << audit;
    EXPECT_EQ(r.body, refusal) << audit;
  }
  // None of the four refused requests may have left a row.
  EXPECT_TRUE(store_->list_traces().wait()->empty());

  // The longest id goes through storing, reading and removing, so the limit is not tighter than
  // what the routes can serve.
  ASSERT_EQ(post("/api/audit", audit_body(trace_text(longest, "bot", 2), false)).status, 200u);
  EXPECT_EQ(get("/api/traces/" + longest).status, 200u);
  EXPECT_EQ(handle(*router_, request("DELETE", "/api/traces/" + longest)).status, 204u);
}

TEST_F(AuditRouteTest, ImportFormatsAndTheDryRun) {
  const std::string data = trace_text("i-1", "bot", 3);
  // The data field is a JSON string that holds the document, so the trace is escaped here, unlike
  // in audit_body. The rest has to begin with a comma, as it follows that string directly.
  auto import_body = [&](const std::string& data_text, const std::string& rest) {
    std::string body = "{\"data\":";
    json::append_escaped(body, data_text);
    return body + rest + "}";
  };
  // Format names are matched exactly: "Auto" fails on its capital, and an empty name does not
  // stand for the default.
  for (const char* bad : {"Auto", "claude_code", ""}) {
    const Response r =
        post("/api/import", import_body(data, ",\"format\":\"" + std::string(bad) + "\""));
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"Unsupported import format: " + std::string(bad) + "\"}");
  }

  const Response plain = post("/api/import", import_body(data, ""));
  ASSERT_EQ(plain.status, 200u) << plain.body;
  // Without the audit flag the answer has no report key at all, not a null one.
  EXPECT_EQ(top_level_keys(plain.body), (std::vector<std::string>{"trace", "ingest_quality"}));
  EXPECT_EQ(parse_json(plain.body)["ingest_quality"]["format"], "auto");
  // The flags are there but empty on an imported trace.
  EXPECT_EQ(parse_json(plain.body)["trace"]["steps"][1]["flags"], JsonValue::array());

  // An audit at this route is a dry run: its manifest says hermetic although the request did not
  // ask for it.
  const Response audited =
      post("/api/import", import_body(data, ",\"format\":\"raw\",\"audit\":true"));
  ASSERT_EQ(audited.status, 200u) << audited.body;
  EXPECT_EQ(top_level_keys(audited.body),
            (std::vector<std::string>{"trace", "ingest_quality", "report"}));
  const JsonValue v = parse_json(audited.body);
  EXPECT_EQ(v["ingest_quality"]["format"], "raw");
  const JsonValue& m = v["report"]["manifest"];
  EXPECT_EQ(m["hermetic"], true);
  // Here the digest is of the posted text as it stands. trace_text writes trace_id before
  // agent_name, so the sorted form used at the audit route would give another value.
  EXPECT_EQ(m["trace_sha256"], sha256_hex(data));
  EXPECT_EQ(m["n_historical_sequences"], 0);
  EXPECT_TRUE(m["historical_median_steps"].is_null());
  EXPECT_EQ(get("/api/traces").body, "[]");

  // The string "{}" is valid JSON and a valid request, but no trace, so the error comes from the
  // reader and not from the body check.
  const Response empty = post("/api/import", "{\"data\":\"{}\"}");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_TRUE(empty.body.starts_with("{\"error\":\"Ingest error: ")) << empty.body;
}

// Host transcripts: Codex rollout lines and Gemini CLI sessions at the import
// route, named or detected; a session document, one JSON value, at the audit
// route.
TEST_F(AuditRouteTest, HostTranscriptsAtBothRoutes) {
  // Five rollout lines that give a trace of two steps: the session line supplies the id cx-1, and
  // not every event becomes a step.
  const std::string codex =
      R"({"type":"session_meta","payload":{"id":"cx-1"}})"
      "\n"
      R"({"type":"event_msg","payload":{"type":"user_message","message":"list files"}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{}","call_id":"c1"}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]}})"
      "\n"
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":40}}}})"
      "\n";
  // Only the messages array; it is put inside a session document for the audit route below.
  const std::string gemini_messages =
      R"([{"id":"u1","type":"user","content":"fix it"},)"
      R"({"id":"g1","type":"gemini","content":"looking","toolCalls":[{"name":"read_file","args":{},"status":"success"}],"tokens":{"total":12}},)"
      R"({"id":"g2","type":"gemini","content":"fixed","tokens":{"total":8}}])";
  // The same kind of session written as lines: a header with the session id, then one message on
  // each line. The user message does not count, so one step is left.
  const std::string gemini_lines =
      R"({"sessionId":"gm-1","projectHash":"h","kind":"main"})"
      "\n"
      R"({"id":"u1","type":"user","content":"fix it"})"
      "\n"
      R"({"id":"g1","type":"gemini","content":"fixed","tokens":{"total":8}})"
      "\n";
  // Each transcript is imported twice, under its own format name and under "auto", and must give
  // the same trace both times.
  const struct {
    std::string data;
    std::string format;
    std::string trace_id;
    std::size_t steps;
  } imports[] = {
      {codex, "codex", "cx-1", 2},
      {codex, "auto", "cx-1", 2},
      {gemini_lines, "gemini", "gm-1", 1},
      {gemini_lines, "auto", "gm-1", 1},
  };
  for (const auto& c : imports) {
    std::string body = "{\"data\":";
    json::append_escaped(body, c.data);
    const Response r = post("/api/import", body + ",\"format\":\"" + c.format + "\"}");
    ASSERT_EQ(r.status, 200u) << c.format << ": " << r.body;
    const JsonValue v = parse_json(r.body);
    EXPECT_EQ(v["trace"]["trace_id"], c.trace_id) << c.format;
    EXPECT_EQ(v["trace"]["steps"].size(), c.steps) << c.format;
    // Reports the format that was asked for: "auto" stays "auto" even after the transcript has
    // been recognised.
    EXPECT_EQ(v["ingest_quality"]["format"], c.format);
  }

  // The audit route takes its trace as one JSON value, so the session goes in as an object and not
  // as lines.
  const std::string document =
      R"({"sessionId":"gm-2","projectHash":"h","messages":)" + gemini_messages + "}";
  const Response audited = post("/api/audit", audit_body(document, true));
  ASSERT_EQ(audited.status, 200u) << audited.body;
  const JsonValue v = parse_json(audited.body);
  EXPECT_EQ(v["trace_id"], "gm-2");
  EXPECT_EQ(v["framework"], "gemini-cli");
  EXPECT_EQ(v["total_steps"], 3);
  // The two gemini messages report 12 and 8 tokens, 20 together.
  EXPECT_EQ(v["total_tokens"], 20);
}

TEST_F(AuditRouteTest, ImportStepLimitAppliesOnlyToTheAudit) {
  const std::string big = trace_text("huge", "bot", 60000);
  // The object is left open on purpose: the first request only closes it, the second adds the
  // audit flag before closing.
  std::string body = "{\"data\":";
  json::append_escaped(body, big);
  const Response whole = post("/api/import", body + "}");
  ASSERT_EQ(whole.status, 200u);
  // All 60000 steps come back, so import alone has no step limit at this size.
  EXPECT_EQ(parse_json(whole.body)["trace"]["steps"].size(), 60000u);
  const Response refused = post("/api/import", body + ",\"audit\":true}");
  EXPECT_EQ(refused.status, 400u);
  // The same data with an audit meets the limit of 50000 and is refused whole, not shortened.
  EXPECT_EQ(refused.body, "{\"error\":\"Trace has 60000 steps; maximum is 50000\"}");
}

}  // namespace
}  // namespace kf::server
