// The OTLP readers: grouping by trace id in first-appearance order, start
// time order, agent names, the single-trace reader's majority trace id and
// its warning, errors, parse_trace dispatch, and a whole fixture against its
// golden traces.
#include "ingest/otlp_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/ingest_test_util.h"
#include "ingest/parse_trace.h"

namespace kf {
namespace {

using test::error_of;
using test::ingest_fixture;

// A GenAI span; `start` is the raw JSON of startTimeUnixNano, or empty.
std::string span(const std::string& trace, const std::string& id, const std::string& start = "") {
  // The start goes in unquoted and unchecked, so a caller supplies its own quotes and can pass
  // malformed times. An empty argument omits the field, while a pair of quotes sends a field with
  // empty text. The prompt attribute is what makes this a GenAI span.
  return R"({"traceId":")" + trace + R"(","spanId":")" + id + R"(","name":"n)" + id + "\"" +
         (start.empty() ? "" : R"(,"startTimeUnixNano":)" + start) +
         R"(,"attributes":[{"key":"gen_ai.prompt","value":{"stringValue":"p)" + id + R"("}}]})";
}

// A resource span with an optional service name and its spans.
std::string resource(const std::string& name, const std::vector<std::string>& spans) {
  std::string list;
  for (const auto& s : spans) list += (list.empty() ? "" : ",") + s;
  // An empty name leaves the whole resource out. Tests that need a service name present but empty
  // therefore write that JSON by hand.
  const std::string res =
      name.empty() ? ""
                   : R"("resource":{"attributes":[{"key":"service.name","value":{"stringValue":")" +
                         name + R"("}}]},)";
  return "{" + res + R"("scopeSpans":[{"spans":[)" + list + "]}]}";
}

std::string doc(const std::vector<std::string>& resources) {
  std::string list;
  for (const auto& r : resources) list += (list.empty() ? "" : ",") + r;
  return R"({"resourceSpans":[)" + list + "]}";
}

// Gives the ids in the order of the trace's own record, for example "1,3", so one comparison
// checks both which spans were kept and how they were sorted.
std::string span_ids(const Trace& t) {
  std::string out;
  // Kept in a named variable so that the list lives as long as the loop walking over it.
  const JsonValue record = t.metadata.member_value("otlp").value();
  for (const auto& e : record["spans"]) {
    out += (out.empty() ? "" : ",") + e["span_id"].get<std::string>();
  }
  return out;
}

TEST(OtlpReader, BatchGroupsInFirstAppearanceOrder) {
  // Trace B is split over two resources and must still come out as one. Ids are compared as
  // written, so "B" and "b" are two traces, and without start times the spans stay in document
  // order.
  auto traces = parse_otlp_json(doc({resource("", {span("B", "1"), span("A", "2")}),
                                     resource("", {span("B", "3"), span("b", "4")})}));
  ASSERT_TRUE(traces) << traces.error().chained();
  ASSERT_EQ(traces->size(), 3u);
  EXPECT_EQ((*traces)[0].trace_id, "B");
  EXPECT_EQ(span_ids((*traces)[0]), "1,3");
  EXPECT_EQ((*traces)[1].trace_id, "A");
  EXPECT_EQ((*traces)[2].trace_id, "b");
  EXPECT_EQ((*traces)[0].agent_name, "unknown");
}

TEST(OtlpReader, StartTimeOrder) {
  struct Case {
    std::vector<std::string> starts;  // raw JSON per span, in document order
    const char* order;
  };
  // Times compare as whole numbers, not as text: 999 precedes 1000, "+100" counts as 100, and
  // "0100" equals "100". Missing or unusable times such as "2e2", "-1" or " 1" go last, and ties
  // keep document order. The two long numbers differ in the last digit alone; read as doubles they
  // would tie and stay in the order 1,2.
  const Case cases[] = {
      {{R"("300")", R"("+100")", "", R"("2e2")", R"("200")"}, "2,5,1,3,4"},
      {{R"("1000")", R"("999")"}, "2,1"},
      // Two swaps apart with a span in place between them.
      {{R"("200")", R"("100")", R"("300")", R"("500")", R"("400")"}, "2,1,3,5,4"},
      {{R"("100")", R"("0100")", R"("99")"}, "3,1,2"},
      {{R"("5")", R"("5")"}, "1,2"},
      {{R"("-1")", R"(" 1")", R"("")", R"("+")", R"("1")"}, "5,1,2,3,4"},
      {{R"("340282366920938463463374607431768211456")",
        R"("340282366920938463463374607431768211455")"},
       "2,1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> spans;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      // Ids count from 1, so an expected order such as "2,5,1,3,4" lists positions in the
      // document.
      spans.push_back(span("T", std::to_string(i + 1), c.starts[i]));
    }
    auto traces = parse_otlp_json(doc({resource("", spans)}));
    ASSERT_TRUE(traces) << traces.error().chained();
    EXPECT_EQ(span_ids(traces->at(0)), c.order) << c.order;
  }
}

TEST(OtlpReader, BatchAgentNames) {
  // By start time trace T runs 1, 3, 2, with the names none, X, Y. The agent is X although Y comes
  // first in the document.
  auto traces = parse_otlp_json(
      doc({resource("", {span("T", "1", R"("1")")}), resource("Y", {span("T", "2", R"("3")")}),
           resource("X", {span("T", "3", R"("2")")}), resource("", {span("U", "4")}),
           resource("", {span("E", "5")})}));
  ASSERT_TRUE(traces);
  EXPECT_EQ(traces->at(0).agent_name, "X");  // earliest span with a name
  // Step 1 comes from the resource that named the trace's agent, so it carries no agent id of its
  // own; step 2 differs and is marked "Y".
  EXPECT_EQ(traces->at(0).steps.at(1).agent_id, std::nullopt);
  EXPECT_EQ(traces->at(0).steps.at(2).agent_id, std::optional<std::string>("Y"));
  EXPECT_EQ(traces->at(1).agent_name, "unknown");
  auto empty_name = parse_otlp_json(doc(
      {resource("", {}),
       R"({"resource":{"attributes":[{"key":"service.name","value":{"stringValue":""}}]},"scopeSpans":[{"spans":[)" +
           span("T", "1") + "]}]}"}));
  ASSERT_TRUE(empty_name);
  // An empty service name that is present counts as a name and is kept; "unknown" is for traces
  // where none was given.
  EXPECT_EQ(empty_name->at(0).agent_name, "");
  ASSERT_TRUE(parse_otel_trace(doc(
      {R"({"resource":{"attributes":[{"key":"service.name","value":{"stringValue":""}}]},"scopeSpans":[{"spans":[)" +
           span("T", "1") + "]}]}",
       resource("later", {})})));
  // In the single-trace reader the first resource's empty name wins, even though that resource has
  // no spans and the one holding the span is called "later".
  EXPECT_EQ(
      parse_otel_trace(
          doc({R"({"resource":{"attributes":[{"key":"service.name","value":{"stringValue":""}}]},"scopeSpans":[]})",
               resource("later", {span("T", "1")})}))
          ->agent_name,
      "");
}

TEST(OtlpReader, SingleTraceAgentName) {
  // A service literally called "unknown" is passed over for a later name, unlike the empty name in
  // the test above.
  auto t = parse_otel_trace(
      doc({resource("unknown", {span("T", "1")}), resource("planner", {span("T", "2")})}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->agent_name, "planner");
  // The name comes from a resource without spans, so this reader looks at the resources themselves
  // and not just at those its spans belong to.
  auto router = parse_otel_trace(doc({resource("router", {}), resource("", {span("T", "1")})}));
  ASSERT_TRUE(router);
  EXPECT_EQ(router->agent_name, "router");
}

TEST(OtlpReader, SingleTraceKeepsTheMostCommonTraceId) {
  // B has two of the three spans and wins, although A comes first both in the document and in
  // time.
  auto t = parse_otel_trace(doc({resource(
      "", {span("A", "1", R"("1")"), span("B", "2", R"("2")"), span("B", "3", R"("3")")})}));
  ASSERT_TRUE(t) << t.error().chained();
  EXPECT_EQ(t->trace_id, "B");
  EXPECT_EQ(span_ids(*t), "2,3");
  EXPECT_EQ(
      t->metadata.at("warning"),
      "export contained spans from multiple OTEL traces; only the most-common traceId was kept");
  const JsonValue r = t->metadata.member_value("otlp").value();
  EXPECT_EQ(r["issues"][0], "mixed_trace_export_filtered_by_legacy_parser");
  EXPECT_EQ(r["degraded"], true);
  // Counts the spans that were kept, not the three in the export.
  EXPECT_EQ(r["source_span_count"], 2);

  // A tie goes to the trace id whose first span sorts earliest.
  auto tie =
      parse_otel_trace(doc({resource("", {span("Z", "1", R"("5")"), span("A", "2", R"("6")"),
                                          span("A", "3", R"("7")"), span("Z", "4", R"("1")")})}));
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->trace_id, "Z");
  EXPECT_EQ(span_ids(*tie), "4,1");

  auto single = parse_otel_trace(doc({resource("", {span("A", "1"), span("A", "2")})}));
  ASSERT_TRUE(single);
  // With a single trace id nothing was dropped, so the warning key is absent altogether, not
  // present and empty.
  EXPECT_FALSE(single->metadata.contains("warning"));
  EXPECT_EQ(single->metadata.member_value("otlp").value()["issues"].size(),
            1u);  // the no-total issue only
}

TEST(OtlpReader, Errors) {
  struct Case {
    const char* name;
    std::string text;
    const char* batch;  // error or the trace count
    const char* single;
  };
  // An export without spans is a normal empty result for the batch reader but an error for the
  // single-trace reader. Broken JSON gives both the same text. Column 68 in the last case is the
  // closing brace of the span, where the missing id is noticed.
  const Case cases[] = {
      {"no resource spans", R"({"resourceSpans":[]})", "0", "OTEL export contains no spans"},
      {"empty lists", doc({resource("x", {}), R"({"scopeSpans":[]})"}), "0",
       "OTEL export contains no spans"},
      {"not JSON", "{", "Failed to parse OTEL JSON: EOF while parsing an object at line 1 column 1",
       "Failed to parse OTEL JSON: EOF while parsing an object at line 1 column 1"},
      {"missing trace id", doc({R"({"scopeSpans":[{"spans":[{"spanId":"s","name":"n"}]}]})"}),
       "Failed to parse OTEL JSON: missing field `traceId` at line 1 column 68",
       "Failed to parse OTEL JSON: missing field `traceId` at line 1 column 68"},
  };
  for (const auto& c : cases) {
    auto batch = parse_otlp_json(c.text);
    // One text column serves both outcomes: the number of traces on success, the whole error chain
    // on failure.
    EXPECT_EQ(batch ? std::to_string(batch->size()) : batch.error().chained(), c.batch) << c.name;
    EXPECT_EQ(error_of(parse_otel_trace(c.text)), c.single) << c.name;
  }
  auto failed = parse_otel_trace("{");
  ASSERT_FALSE(failed);
  // The message alone is the outer text; the position and cause seen in the table come from the
  // chained form.
  EXPECT_EQ(failed.error().message(), "Failed to parse OTEL JSON");
}

// A span of no model call or tool execution (an HTTP request, a job).
std::string plain_span(const std::string& trace, const std::string& id) {
  // Has the ids and name of an ordinary span but no gen_ai attribute, so it counts towards a trace
  // without being a call.
  return R"({"traceId":")" + trace + R"(","spanId":")" + id +
         R"(","name":"GET /orders",)"
         R"("attributes":[{"key":"http.method","value":{"stringValue":"GET"}}]})";
}

// An export without a GenAI or LLM span is refused when read as one trace
// (audit, import); the batch reader the receiver uses still gives its traces.
TEST(OtlpReader, ExportWithoutCallSpans) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t batch_traces;
    const char* single;
  };
  // The shared end of each expected error; the table holds the part that varies with the span
  // counts.
  const std::string tail =
      ", none a model call or tool execution (gen_ai.* attributes, an OpenInference LLM, TOOL or "
      "RETRIEVER span, or a Vercel AI SDK ai.* span)";
  // The wording follows the counts: "1 span" in the singular, and the total in brackets once
  // several trace ids are present. Two documents on separate lines are read as one export, so
  // their spans of trace A add up to 2.
  const Case cases[] = {
      {"one trace", doc({resource("svc", {plain_span("A", "1"), plain_span("A", "2")})}), 1,
       "OTEL export has no GenAI or LLM spans: 2 spans"},
      {"one span", doc({resource("svc", {plain_span("A", "1")})}), 1,
       "OTEL export has no GenAI or LLM spans: 1 span"},
      {"two traces",
       doc({resource("svc", {plain_span("A", "1"), plain_span("B", "2"), plain_span("B", "3")})}),
       2, "OTEL export has no GenAI or LLM spans: 2 spans of the most common trace id (3 in all)"},
      // The most common trace id is kept even when another one has a call.
      {"call spans only in the other trace",
       doc({resource("svc", {span("A", "1"), plain_span("B", "2"), plain_span("B", "3")})}), 2,
       "OTEL export has no GenAI or LLM spans: 2 spans of the most common trace id (3 in all)"},
      {"JSON lines",
       doc({resource("svc", {plain_span("A", "1")})}) + "\n" +
           doc({resource("svc", {plain_span("A", "2")})}),
       1, "OTEL export has no GenAI or LLM spans: 2 spans"},
  };
  for (const auto& c : cases) {
    auto batch = parse_otlp_json(c.text);
    // The batch reader must succeed on the same text that both calls below refuse, which keeps the
    // restriction out of the receiver's path.
    ASSERT_TRUE(batch) << c.name << ": " << batch.error().chained();
    EXPECT_EQ(batch->size(), c.batch_traces) << c.name;
    EXPECT_EQ(error_of(parse_otel_trace(c.text)), c.single + tail) << c.name;
    EXPECT_EQ(error_of(parse_trace(c.text, TraceFormat::Auto)), c.single + tail) << c.name;
  }
  // Beside a span with a call, the others are kept as before.
  auto mixed = parse_otel_trace(doc({resource("svc", {plain_span("A", "1"), span("A", "2")})}));
  ASSERT_TRUE(mixed) << mixed.error().chained();
  // The plain span is accepted but yields no step; the one step belongs to the span with a prompt.
  EXPECT_EQ(mixed->steps.size(), 1u);
}

TEST(OtlpReader, ParseTraceHandsOtlpToTheSingleTraceReader) {
  const std::string text = ingest_fixture("otlp/genai_export.json");
  auto direct = parse_otel_trace(text);
  ASSERT_TRUE(direct) << direct.error().chained();
  // The two named formats and automatic detection must all reach the same reader, so each result
  // is compared with the direct call and the golden file needs checking just once.
  for (TraceFormat f : {TraceFormat::Otel, TraceFormat::Phoenix, TraceFormat::Auto}) {
    auto via = parse_trace(text, f);
    ASSERT_TRUE(via) << as_str(f) << ": " << via.error().chained();
    EXPECT_EQ(*via, *direct) << as_str(f);
  }
  test::expect_golden_trace("otlp/genai_export.trace.pretty.json", *direct);
}

TEST(OtlpReader, FixtureBatchGolden) {
  auto traces = parse_otlp_json(ingest_fixture("otlp/genai_export.json"));
  ASSERT_TRUE(traces) << traces.error().chained();
  // The same fixture gives one trace in the test above and two here, as the batch reader keeps
  // both trace ids, each with its own golden file.
  ASSERT_EQ(traces->size(), 2u);
  test::expect_golden_trace("otlp/genai_export.batch1.pretty.json", traces->at(0));
  test::expect_golden_trace("otlp/genai_export.batch2.pretty.json", traces->at(1));
  // Stored traces keep the record: the compact text reads back equal.
  std::string compact;
  traces->at(0).write_json(compact);
  auto back = Trace::from_json_text(compact);
  ASSERT_TRUE(back) << back.error().chained();
  // Equality of the whole trace, metadata included, so a field lost in writing or in reading back
  // would show here.
  EXPECT_EQ(*back, traces->at(0));
}

}  // namespace
}  // namespace kf
