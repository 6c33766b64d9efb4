// The export routes without a network: the OTLP body of a stored, audited
// trace against its golden file, the span and summary rules, the collector
// URL, and the refusals that come before anything is sent.
#include "server/export_routes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/json_writer.h"
#include "export_test_util.h"
#include "support/golden.h"

namespace kf::server {
namespace {

using test::kThreeStepTrace;
using test::parse_json;

using ExportRoutesTest = test::ExportRouteFixture;

TEST_F(ExportRoutesTest, OtlpBodyOfAnAuditedTraceMatchesItsGoldenFile) {
  // The trace goes through POST /api/audit and is read back from the in-memory store, so the
  // export sees a stored row, not a hand-built one.
  const StoredTrace row = audited(kThreeStepTrace);
  // This must stop the test, since the next line dereferences the report.
  ASSERT_TRUE(row.report);
  const std::string body = json::to_compact_text(otel_export_body(row.trace, *row.report));
  test::expect_golden(test::kThreeStepOtlpGolden, body + "\n");

  // What the golden file shows, spelled out: ids, parents, names, status.
  const JsonValue spans = parse_json(body)["resourceSpans"][0]["scopeSpans"][0]["spans"];
  // One root span plus one per step; the fixed indexes below, up to spans[3], rely on this count.
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0]["spanId"], "0000000000000000");
  // The input steps carry no times, so the end is derived: three steps give 3000000000 ns, one
  // second per step, and the empty trace below gives 0.
  EXPECT_EQ(spans[0]["endTimeUnixNano"], 3000000000u);
  const char* ids[] = {"0000000000000001", "0000000000000002", "0000000000000003"};
  const char* names[] = {"reasoning", "search", "fetch"};
  // The third step has tool_success false, so its status code is 2 where the other two get 1.
  const int status[] = {1, 1, 2};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const JsonValue& span = spans[i + 1];
    EXPECT_EQ(span["spanId"], ids[i]);
    // Steps form a chain: the first has a null parent, not the root's id, and step 3 names
    // 0000000000000002 as its parent.
    EXPECT_EQ(span["parentSpanId"], i == 0 ? JsonValue(nullptr) : JsonValue(ids[i - 1]));
    EXPECT_EQ(span["name"], names[i]);
    EXPECT_EQ(span["status"]["code"], status[i]);
    EXPECT_EQ(span["traceId"], spans[0]["traceId"]);
  }
  // Attributes are looked up by position, so adding or reordering them before index 3 breaks this
  // check as well as the golden file.
  EXPECT_EQ(spans[3]["attributes"][3]["value"]["boolValue"], false);
}

TEST_F(ExportRoutesTest, RootSpanOfAnEmptyTraceAndANonFiniteScore) {
  Trace trace;
  trace.trace_id = "empty";
  TraceReport report;
  // JSON has no NaN, so the score has to come out as null and leave the body parseable.
  report.score.score = std::numeric_limits<double>::quiet_NaN();
  const std::string body = json::to_compact_text(otel_export_body(trace, report));
  const JsonValue spans = parse_json(body)["resourceSpans"][0]["scopeSpans"][0]["spans"];
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["endTimeUnixNano"], 0u);
  EXPECT_NE(body.find(R"({"key":"kestrelfin.tas_score","value":{"doubleValue":null}})"),
            std::string::npos)
      << body;
}

TEST(ExportIdsTest, TraceIdIsStablePerStoredIdAndDistinctAcrossIds) {
  const std::string a = otel_export_trace_id("abc");
  EXPECT_EQ(a, otel_export_trace_id("abc"));
  // OTLP trace ids are 16 bytes, hence 32 hex digits whatever the length of the stored id.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Ids without hex digits, or differing only in case, still differ.
  EXPECT_NE(otel_export_trace_id("run-x"), otel_export_trace_id("run-y"));
  EXPECT_NE(otel_export_trace_id("ABC"), a);
}

TEST_F(ExportRoutesTest, WebhookSummaryKeysAndValues) {
  auto [trace, report] = test::summary_row("w-1");
  // Replaces the 0.25 set by summary_row; infinity has no JSON form either and is expected as
  // null.
  report.savings.cost_saved_per_run_usd = std::numeric_limits<double>::infinity();
  // Comparing the whole text pins the key order, which is alphabetical, and the number form 75.0
  // as well as the values.
  EXPECT_EQ(json::to_compact_text(webhook_summary(trace, report)),
            R"({"agent_name":"bot","anomalies":3,"cost_saved_per_run_usd":null,)"
            R"("framework":"native","grade":"GOOD","source":"kestrelfin","summary":"fine",)"
            R"("tas_score":75.0,"tokens_saved":12,"total_steps":2,"total_tokens":80,)"
            R"("trace_id":"w-1"})");
  // Both figures are counts of list entries, so emptying the lists must give 0, not null or a
  // missing key.
  trace.steps.clear();
  report.anomalies.clear();
  const JsonValue empty = webhook_summary(trace, report);
  EXPECT_EQ(empty["total_steps"], 0u);
  EXPECT_EQ(empty["anomalies"], 0u);
}

TEST_F(ExportRoutesTest, RefusalsBeforeTheStoreOrTheNetwork) {
  struct Case {
    const char* target;
    const char* body;
    unsigned status;
    const char* reply;
  };
  // The third body is an array: its elements fill the fields by position, so the gopher URL is
  // read as webhook_url.
  const Case cases[] = {
      // The guard answers first, even for an id that is not stored.
      {"/api/export/otel", R"({"trace_id":"nope","endpoint":"http://127.0.0.1:4318"})", 400,
       R"j({"error":"Refusing to export to a private, loopback, or link-local address (SSRF protection)"})j"},
      {"/api/export/webhook", R"({"trace_id":"nope","webhook_url":"http://svc.internal/h"})", 400,
       R"j({"error":"Refusing to export to an internal host (SSRF protection)"})j"},
      {"/api/export/webhook", R"(["nope","gopher://example.com/"])", 400,
       R"j({"error":"Unsupported URL scheme 'gopher' (only http/https allowed)"})j"},
      {"/api/export/otel", R"({"trace_id":"nope","endpoint":"http://[::1"})", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Response r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    // A null reply marks a case where only the start of the message is checked, leaving the detail
    // after "Invalid URL: " free.
    if (c.reply) {
      EXPECT_EQ(r.body, c.reply);
    } else {
      EXPECT_TRUE(r.body.starts_with(R"({"error":"Invalid URL: )")) << r.body;
    }
  }
  // The body reader's refusal of a missing key.
  const Response missing = post("/api/export/webhook", R"({"trace_id":"nope"})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("webhook_url"), std::string::npos) << missing.body;
  // Here trace_id is missing and the endpoint is loopback: 422 instead of 400 shows that the body
  // is checked before the URL guard runs.
  EXPECT_EQ(post("/api/export/otel", R"({"endpoint":"http://127.0.0.1"})").status, 422u);
}

}  // namespace
}  // namespace kf::server
