// OTLP JSON export records: what each key takes, the second key names, the
// failure messages with their positions, nesting, skipping and the agent
// name of a resource.
#include "ingest/otlp_records.h"

#include <gtest/gtest.h>

#include <string>

namespace kf {
namespace {

// Folds both results into one text, so a single table column can expect either "<ok>" or the whole
// chained failure message.
std::string outcome(std::string_view text) {
  auto doc = parse_otel_export_json(text);
  return doc ? std::string("<ok>") : doc.error().chained();
}

// A document whose one span is `span`.
std::string spans_doc(const std::string& span) {
  // The text before the span is 43 characters long, so the span starts at column 44 and the
  // columns expected below count from there. A span written as {} ends, and misses its traceId, at
  // column 45.
  return R"({"resourceSpans":[{"scopeSpans":[{"spans":[)" + span + "]}]}]}";
}
// A document with one span whose members are `members`.
std::string with_span(const std::string& members) { return spans_doc("{" + members + "}"); }

// These members are enough for a span to parse. They take 37 characters, so text appended to them
// inside with_span begins at column 82: in the null span attributes case the comma is column 82
// and the null ends at column 99.
constexpr const char* kIds = R"("traceId":"t","spanId":"s","name":"n")";

// Failures are compared whole, position included. A repeated key is reported at the key's end, a
// value of the wrong type at its own end, and a missing field at the closing brace of its object.
TEST(OtlpRecords, ReadsAndRefuses) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string ids = kIds;
  // Null is accepted for a resource's attributes, a status or a parent id, but refused for the
  // attribute lists of spans and events. A span may also be an array of nine elements in field
  // order. The number in a length message is not the count given: a span of four elements is
  // reported as length 6. Skipped values may nest 200 levels deep, yet must still be well formed.
  const Case cases[] = {
      {"empty object", "{}", "<ok>"},
      {"empty array", "[]", "<ok>"},
      {"null resource spans", R"({"resourceSpans": null})",
       "invalid type: null, expected a sequence at line 1 column 22"},
      {"both key names", R"({"resourceSpans":[],"resource_spans":[]})",
       "duplicate field `resource_spans` at line 1 column 36"},
      {"both scope key names", R"({"resource_spans":[{"scopeSpans":[],"scope_spans":[]}]})",
       "duplicate field `scope_spans` at line 1 column 49"},
      {"one name each", R"({"resourceSpans":[{"scopeSpans":[]},{"scope_spans":[]}]})", "<ok>"},
      {"missing traceId", with_span(R"("spanId":"s","name":"n")"),
       "missing field `traceId` at line 1 column 68"},
      {"nothing of a span", with_span(""), "missing field `traceId` at line 1 column 45"},
      {"snake case trace id", with_span(R"("trace_id":"t","spanId":"s","name":"n")"),
       "missing field `traceId` at line 1 column 83"},
      {"numeric start time", with_span(ids + R"(,"startTimeUnixNano":123)"),
       "invalid type: integer `123`, expected a string at line 1 column 105"},
      {"text start time", with_span(ids + R"(,"startTimeUnixNano":"","endTimeUnixNano":"9")"),
       "<ok>"},
      {"null span attributes", with_span(ids + R"(,"attributes":null)"),
       "invalid type: null, expected a sequence at line 1 column 99"},
      {"null event attributes", with_span(ids + R"(,"events":[{"attributes":null}])"),
       "invalid type: null, expected a sequence at line 1 column 110"},
      {"null resource attributes",
       R"({"resourceSpans":[{"resource":{"attributes":null},"scopeSpans":[]}]})", "<ok>"},
      {"attribute without value", with_span(ids + R"(,"attributes":[{"key":"k"}])"),
       "missing field `value` at line 1 column 107"},
      {"attribute with null value", with_span(ids + R"(,"attributes":[{"key":"k","value":null}])"),
       "<ok>"},
      {"status forms", with_span(ids + R"(,"status":{})"), "<ok>"},
      {"null status", with_span(ids + R"(,"status":null,"parentSpanId":null)"), "<ok>"},
      {"float status code", with_span(ids + R"(,"status":{"code":2.0})"),
       "data did not match any variant of untagged enum SpanStatusCode at line 1 column 102"},
      {"span as a string", R"({"resourceSpans":[{"scopeSpans":[{"spans":["x"]}]}]})",
       "invalid type: string \"x\", expected struct Span at line 1 column 46"},
      {"skipped keys nest deep",
       with_span(ids + R"(,"kind":1,"links":)" + std::string(200, '[') + std::string(200, ']')),
       "<ok>"},
      {"malformed skipped value", with_span(ids + R"(,"links":[1,])"),
       "expected value at line 1 column 94"},
      {"second document", "{} {}", "trailing characters at line 1 column 4"},
      {"trailing white space", "{}\n\t ", "<ok>"},
      {"only white space", "  ", "EOF while parsing a value at line 1 column 2"},
      {"positional span", spans_doc(R"(["t","s",null,"n",[],[],null,"1","2"])"), "<ok>"},
      {"short positional span", spans_doc(R"(["t","s",null,"n"])"),
       "invalid length 6, expected struct Span with 9 elements at line 1 column 61"},
      {"long positional span", spans_doc(R"(["t","s",null,"n",[],[],null,"1","2",3])"),
       "trailing characters at line 1 column 81"},
      {"short positional resource", R"({"resourceSpans":[{"resource":[],"scopeSpans":[]}]})",
       "invalid length 0, expected struct Resource with 1 element at line 1 column 32"},
      {"short positional resource span", R"({"resourceSpans":[[]]})",
       "invalid length 0, expected struct ResourceSpan with 2 elements at line 1 column 20"},
      {"short positional status", with_span(ids + R"(,"status":[2])"),
       "invalid length 1, expected struct SpanStatus with 2 elements at line 1 column 94"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.name;
}

// 127 levels are read; the 128th fails.
TEST(OtlpRecords, NestingLimit) {
  // Levels: export, list, resource span, list, scope span, list, span, list,
  // attribute: 9; its value object is the 10th, then arrays inside it.
  const auto doc = [](int depth) {
    // Ten levels are already open around the arrays, so a depth of 127 needs 117 of them and 128
    // needs 118. The depth must be at least 10, since a negative count would become a huge string
    // length.
    const int arrays = depth - 10;
    return R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"t","spanId":"s","name":"n","attributes":[{"key":"k","value":{"x":)" +
           std::string(arrays, '[') + std::string(arrays, ']') + "}}]}]}]}]}";
  };
  EXPECT_EQ(outcome(doc(127)), "<ok>");
  const std::string deeper = outcome(doc(128));
  // Only the start of the message is compared, leaving out the column, which depends on the length
  // of the generated text.
  EXPECT_TRUE(deeper.starts_with("recursion limit exceeded at line 1 column")) << deeper;
}

// Nothing is normalised on reading: leading zeros stay, and an empty text stays present instead of
// turning into an absent value.
TEST(OtlpRecords, KeepsTextsAsWritten) {
  auto doc = parse_otel_export_json(with_span(
      R"("traceId":"T","spanId":"","name":"n","parentSpanId":"","startTimeUnixNano":"007",)"
      R"("events":[{}],"status":{"message":"m"})"));
  ASSERT_TRUE(doc) << doc.error().chained();
  const Span& span = doc->resource_spans[0].scope_spans[0].spans[0];
  EXPECT_EQ(span.parentSpanId, std::optional<std::string>(""));
  EXPECT_EQ(span.startTimeUnixNano, std::optional<std::string>("007"));
  EXPECT_EQ(span.events.at(0).name, "");
  // Tests the optional for being empty: a status may carry a message without a code.
  EXPECT_FALSE(span.status->code);
  EXPECT_EQ(span.status->message, std::optional<std::string>("m"));
}

TEST(OtlpRecords, ResourceAgentName) {
  struct Case {
    const char* resource;
    std::optional<std::string> name;
  };
  // Entries whose value holds no text are passed over, so the second service.name entry supplies
  // the name in the first case, with its spaces kept. The key must match in letter case. An empty
  // text counts as a name, unlike a missing one.
  const Case cases[] = {
      {R"({"attributes":[{"key":"service.name","value":{"intValue":"1"}},)"
       R"({"key":"service.name","value":{"stringValue":" planner "}}]})",
       " planner "},
      {R"({"attributes":[{"key":"service.name","value":"plain"}]})", std::nullopt},
      {R"({"attributes":[{"key":"Service.Name","value":{"stringValue":"x"}}]})", std::nullopt},
      {R"({"attributes":[{"key":"service.name","value":{"stringValue":""}}]})", ""},
      {R"({"attributes":[]})", std::nullopt},
      {R"({})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // No scopeSpans member is given, so these cases also rely on that list being optional.
    auto doc = parse_otel_export_json(std::string(R"({"resourceSpans":[{"resource":)") +
                                      c.resource + "}]}");
    ASSERT_TRUE(doc) << c.resource << ": " << doc.error().chained();
    EXPECT_EQ(resource_agent_name(doc->resource_spans.at(0)), c.name) << c.resource;
  }
}

}  // namespace
}  // namespace kf
