// The protobuf reader: requests built with the generated messages decode to
// the canonical JSON form and give the same traces as that JSON read by the
// batch reader (directly, and through the JSON road taken for deeply nested
// values); hand-made encodings (repeated, unknown and mistyped fields,
// merges, groups) read as the generated decoder reads them; malformed bytes,
// invalid UTF-8 and deep nesting are refused.
#include "ingest/otlp_protobuf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ingest/otlp_reader.h"
#include "otlp_trace_service.pb.h"

namespace kf {
namespace {

namespace pb_common = otlp::common::v1;
namespace pb_trace = otlp::trace::v1;
using Request = otlp::collector::trace::v1::ExportTraceServiceRequest;

// Appends without looking for the key, so calling it twice with one key leaves two entries on the
// wire; the fields are set through the messages and need no manual lengths.
void add_text(google::protobuf::RepeatedPtrField<pb_common::KeyValue>* attrs,
              const std::string& key, const std::string& value) {
  auto* kv = attrs->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

// A request with two traces of GenAI spans and every kind of attribute value.
Request sample_request() {
  // The first two spans share trace id bytes ab cd, which the readers show as the hex text "abcd".
  // They stand in one scope, with the later-starting span first, so tests on this request also
  // check that steps are put in time order.
  Request req;
  auto* rs = req.add_resource_spans();
  add_text(rs->mutable_resource()->mutable_attributes(), "service.name", "planner");
  rs->set_schema_url("https://example.test/schema");
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name("instr");
  auto* root = ss->add_spans();
  root->set_trace_id(std::string("\xab\xcd", 2));
  root->set_span_id(std::string("\x01\x02", 2));
  root->set_name("chat");
  root->set_kind(pb_trace::Span::SPAN_KIND_CLIENT);
  // The tool span below starts at 100, so it must come out ahead of this one although it is added
  // second. Changing either number swaps the step indexes the first test relies on.
  root->set_start_time_unix_nano(200);
  add_text(root->mutable_attributes(), "gen_ai.operation.name", "chat");
  add_text(root->mutable_attributes(), "gen_ai.prompt", "Plan a trip");
  auto* in = root->add_attributes();
  in->set_key("gen_ai.usage.input_tokens");
  in->mutable_value()->set_int_value(40);
  auto* out = root->add_attributes();
  out->set_key("gen_ai.usage.output_tokens");
  out->mutable_value()->set_int_value(2);
  // The event carries the reply text: its content is joined to the prompt with a space, giving the
  // step content "Plan a trip Sure.".
  auto* ev = root->add_events();
  ev->set_name("gen_ai.choice");
  add_text(ev->mutable_attributes(), "content", "Sure.");
  auto* link = root->add_links();
  link->set_trace_id("\x01");
  link->set_flags(1);

  auto* tool = ss->add_spans();
  tool->set_trace_id(std::string("\xab\xcd", 2));
  tool->set_span_id("\x03");
  // The same bytes as the root's span id; the trace record shows them as "0102".
  tool->set_parent_span_id(std::string("\x01\x02", 2));
  tool->set_name("execute_tool lookup");
  tool->set_start_time_unix_nano(100);
  tool->mutable_status()->set_code(pb_trace::Status::STATUS_CODE_ERROR);
  tool->mutable_status()->set_message("timeout");
  add_text(tool->mutable_attributes(), "gen_ai.operation.name", "execute_tool");
  auto* args = tool->add_attributes();
  args->set_key("gen_ai.tool.call.arguments");
  // A list holding an array, which must come out as the plain value {"q":[1.5,true]} with none of
  // the wrapping messages visible in the tool parameters.
  auto* kvlist = args->mutable_value()->mutable_kvlist_value();
  auto* q = kvlist->add_values();
  q->set_key("q");
  auto* arr = q->mutable_value()->mutable_array_value();
  arr->add_values()->set_double_value(1.5);
  arr->add_values()->set_bool_value(true);
  auto* bytes = tool->add_attributes();
  bytes->set_key("gen_ai.tool.call.result");
  // The length is given explicitly because the first byte is NUL, which would end a plain C string
  // at once.
  bytes->mutable_value()->set_bytes_value("\x00\x01", 2);
  // JSON has no number for NaN, so the canonical form writes a null doubleValue, and the trace
  // records the token total as invalid instead of failing.
  auto* nan = tool->add_attributes();
  nan->set_key("gen_ai.usage.total_tokens");
  nan->mutable_value()->set_double_value(std::nan(""));
  auto* empty = tool->add_attributes();
  empty->set_key("x.empty");
  // Touching the mutable value makes the message present with no kind chosen, which the canonical
  // form writes as {}. The next attribute has no value at all and is written as null, so the pair
  // keeps the two states apart.
  empty->mutable_value();
  auto* none = tool->add_attributes();
  none->set_key("x.none");
  none->set_key_strindex(4);

  // Neither a trace id nor a span id is set, so this span forms a second trace of its own, under a
  // resource that names no service.
  auto* other = req.add_resource_spans()->add_scope_spans()->add_spans();
  other->set_name("generate");
  add_text(other->mutable_attributes(), "gen_ai.operation.name", "generate");
  return req;
}

// A failed serialization is reported but does not stop the test. Text that is not UTF-8 still
// serializes, which the large-request test depends on to build its refused input.
std::string encode(const Request& req) {
  std::string bytes;
  EXPECT_TRUE(req.SerializeToString(&bytes));
  return bytes;
}

// The reader gives what decoding the whole request gives: its refusal, or
// the traces (or error) of its canonical JSON.
void expect_read_as_decoded(const std::string& bytes, const std::string& name) {
  auto got = parse_otlp_protobuf(bytes);
  auto json = otlp_protobuf_to_canonical_json(bytes);
  // No JSON means that decoding the whole request failed. The full error chains are compared, so a
  // reader that refuses for another reason is caught too. The assertions here leave just this
  // helper, and a caller's loop goes on to its next case.
  if (!json) {
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().chained(), json.error().chained()) << name;
    return;
  }
  // A request can decode and still be refused here, for example when its JSON nests too deeply;
  // then both sides must carry the same error.
  auto want = parse_otlp_json(*json);
  ASSERT_EQ(got.has_value(), want.has_value()) << name;
  if (want) {
    EXPECT_EQ(*got, *want) << name;
  } else {
    EXPECT_EQ(got.error().chained(), want.error().chained()) << name;
  }
}

TEST(OtlpProtobuf, SameTracesAsTheCanonicalJson) {
  const std::string bytes = encode(sample_request());
  // Both roads start from the same bytes. Comparing them with each other shows agreement alone, so
  // the literal checks further down pin what the traces must hold.
  auto json = otlp_protobuf_to_canonical_json(bytes);
  ASSERT_TRUE(json) << json.error().chained();
  auto from_json = parse_otlp_json(*json);
  ASSERT_TRUE(from_json) << from_json.error().chained();
  auto from_pb = parse_otlp_protobuf(bytes);
  ASSERT_TRUE(from_pb) << from_pb.error().chained();
  EXPECT_EQ(*from_pb, *from_json);

  ASSERT_EQ(from_pb->size(), 2u);
  // Traces come in order of first appearance, so the one with id "abcd" is first and the one
  // without ids is second.
  const Trace& t = (*from_pb)[0];
  EXPECT_EQ(t.trace_id, "abcd");
  EXPECT_EQ(t.agent_name, "planner");
  ASSERT_EQ(t.steps.size(), 2u);
  // The tool span starts earlier.
  EXPECT_EQ(t.steps[0].tool_name, std::optional<std::string>("execute_tool lookup"));
  // The error status on the tool span becomes a failed call, and the status message becomes its
  // error text.
  EXPECT_EQ(t.steps[0].tool_success, std::optional<bool>(false));
  EXPECT_EQ(t.steps[0].tool_error, std::optional<std::string>("timeout"));
  ASSERT_TRUE(t.steps[0].tool_params);
  EXPECT_EQ(t.steps[0].tool_params->compact(), R"({"q":[1.5,true]})");
  // No total is given for this span: 40 input and 2 output tokens are added up to 42.
  EXPECT_EQ(t.steps[1].tokens, 42u);
  EXPECT_EQ(t.steps[1].content, "Plan a trip Sure.");
  const JsonValue spans = t.metadata.member_value("otlp").value()["spans"];
  // Entry 0 is the tool span, as its parent id shows, so the recorded spans follow the start time
  // order of the steps.
  EXPECT_EQ(spans[0]["parent_span_id"], "0102");
  EXPECT_EQ(json::to_compact_text(spans[0]["issues"]),
            R"(["invalid_total_tokens:gen_ai.usage.total_tokens","missing_total_token_usage",)"
            R"("unsupported_structured_content"])");
  // A span without ids joins the trace whose id is the empty text.
  EXPECT_EQ((*from_pb)[1].trace_id, "");
}

TEST(OtlpProtobuf, DeeplyNestedValuesGiveTheSameTraces) {
  // 24 levels of lists and arrays are read through the canonical JSON, 6 directly.
  for (const int levels : {3, 12}) {
    // A fresh request for each depth, since the loop below adds to it. The new attribute repeats a
    // key the tool span already has with a bytes value, so both readers must also treat the
    // duplicate alike.
    Request req = sample_request();
    auto* kv =
        req.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(1)->add_attributes();
    kv->set_key("gen_ai.tool.call.result");
    pb_common::AnyValue* v = kv->mutable_value();
    // Each turn adds one list and one array and moves v to the new innermost value. Three turns
    // give {"0":[{"1":[{"2":[7]}]}]}, which is six levels.
    for (int i = 0; i < levels; ++i) {
      auto* entry = v->mutable_kvlist_value()->add_values();
      entry->set_key(std::to_string(i));
      v = entry->mutable_value()->mutable_array_value()->add_values();
    }
    v->set_int_value(7);
    const std::string bytes = encode(req);
    auto from_json = parse_otlp_json(*otlp_protobuf_to_canonical_json(bytes));
    auto from_pb = parse_otlp_protobuf(bytes);
    ASSERT_TRUE(from_json && from_pb) << "levels " << levels;
    EXPECT_EQ(*from_pb, *from_json) << "levels " << levels;
  }
}

// Many spans over several resources and scopes, copied from the sample's.
Request large_request(int copies) {
  // Each copy adds the sample's three spans, so 3000 copies make 9000 spans in three resources of
  // 3000. Resources start at copies 0, 1000 and 2000, and of these just the second has a name,
  // "agent-1000".
  const Request sample = sample_request();
  Request req;
  for (int i = 0; i < copies; ++i) {
    if (i % 1000 == 0) {
      // Every other resource names its agent; each trace's spans spread over all.
      auto* rs = req.add_resource_spans();
      if (i % 2000 == 1000) {
        add_text(rs->mutable_resource()->mutable_attributes(), "service.name",
                 "agent-" + std::to_string(i));
      }
      rs->add_scope_spans();
    }
    // Copy 0 has already added a resource, so the last index is valid from the first turn on.
    pb_trace::ScopeSpans* ss =
        req.mutable_resource_spans(req.resource_spans_size() - 1)->mutable_scope_spans(0);
    for (const auto& rs : sample.resource_spans()) {
      for (const auto& scope : rs.scope_spans()) {
        for (const auto& span : scope.spans()) {
          pb_trace::Span* copy = ss->add_spans();
          *copy = span;
          // Start times repeat: copies whose numbers differ by 91 share both this offset and the
          // trace id, giving spans with equal start times. Both readers have to order such ties in
          // the same way.
          copy->set_start_time_unix_nano(span.start_time_unix_nano() + 1000 * (i % 7));
          // The remainder replaces the sample's ids with 13 different ones, so a trace takes spans
          // from all three resources instead of lying in one block.
          copy->set_trace_id(std::to_string(i % 13));
        }
      }
    }
  }
  return req;
}

TEST(OtlpProtobuf, LargeRequestsGiveTheSameTraces) {
  // Large requests are read one trace at a time: the traces keep the order of
  // first appearance, and a refusal anywhere is the whole request's.
  Request req = large_request(3000);
  const std::string bytes = encode(req);
  auto from_pb = parse_otlp_protobuf(bytes);
  auto from_json = parse_otlp_json(*otlp_protobuf_to_canonical_json(bytes));
  ASSERT_TRUE(from_pb && from_json);
  // One trace for each remainder of the division by 13.
  ASSERT_EQ(from_pb->size(), 13u);
  EXPECT_EQ(*from_pb, *from_json);
  // The first trace begins in a resource without a name; its agent is found in the second
  // resource, so names must be gathered across the whole request.
  EXPECT_EQ((*from_pb)[0].agent_name, "agent-1000");

  // A late span nesting deeply: the whole request takes the JSON road.
  pb_trace::Span* late = req.mutable_resource_spans(2)->mutable_scope_spans(0)->mutable_spans(1500);
  pb_common::AnyValue* v = late->add_attributes()->mutable_value();
  // Thirty arrays lie above the 24 levels that already go through the JSON, yet few enough for
  // both the decoder and the JSON reader to accept them.
  for (int i = 0; i < 30; ++i) v = v->mutable_array_value()->add_values();
  v->set_int_value(1);
  const std::string nested = encode(req);
  auto nested_pb = parse_otlp_protobuf(nested);
  auto nested_json = parse_otlp_json(*otlp_protobuf_to_canonical_json(nested));
  ASSERT_TRUE(nested_pb && nested_json);
  EXPECT_EQ(*nested_pb, *nested_json);

  // Invalid UTF-8 in a late span's name, behind the deep one: refused.
  late = req.mutable_resource_spans(2)->mutable_scope_spans(0)->mutable_spans(2000);
  // The bad name sits after the deep span, so needing the JSON road for the earlier one must not
  // hide a decoding failure further on.
  late->set_name("\xc3");
  auto refused = parse_otlp_protobuf(encode(req));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to decode OTLP protobuf ExportTraceServiceRequest");
}

// Wire-format pieces for hand-made encodings.
std::string varint_bytes(std::uint64_t v) {
  // Seven bits go out at a time, lowest first, with the high bit set on each byte but the last.
  // 300 becomes ac 02, and 0 still gives one byte. The cast keeps the low eight bits.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string len_field(int field, const std::string& payload) {
  // The tag is the field number shifted by three with wire type 2 in the low bits, then the
  // payload's length and the payload. Field 1 holding "chat" gives 0a 04 and the four letters.
  return varint_bytes(static_cast<std::uint64_t>(field) << 3 | 2) + varint_bytes(payload.size()) +
         payload;
}
std::string varint_field(int field, std::uint64_t v) {
  // Wire type 0 leaves the low three bits of the tag zero: field 3 with value 40 gives 18 28.
  return varint_bytes(static_cast<std::uint64_t>(field) << 3) + varint_bytes(v);
}
// A request of one resource and one scope holding the given encoded spans.
std::string request_of(const std::string& spans, const std::string& resource_spans_extra = "") {
  // The first argument is one or more span entries already tagged as field 2 of a scope. The extra
  // bytes go ahead of the scope, inside the same resource entry, which lets a case supply the
  // resource message, even twice.
  return len_field(1, resource_spans_extra + len_field(2, spans));
}

TEST(OtlpProtobuf, UnusualEncodingsReadAsTheDecoderReadsThem) {
  const std::string chat =
      len_field(1, len_field(1, "gen_ai.operation.name") + len_field(2, len_field(1, "chat")));
  const std::string base = len_field(1, "\x01\x02") + len_field(2, "\x03") + len_field(5, "n");
  const auto span = [&](const std::string& extra) {
    // Here substr(2) drops the outer tag and length, leaving the bare key and value to be wrapped
    // again as a span attribute. It depends on the length taking one byte, so the body must stay
    // below 128 bytes; it is 31 now. The extra bytes come last, so a repeated field overrides or
    // merges with what stands before it.
    return len_field(2, base + len_field(9, chat.substr(2)) + extra);
  };
  // Repeated scalar fields take the last value, while repeated messages merge: the two status
  // parts give code 2 and message "late" together. A value whose kind changes keeps the later
  // kind. The length 83 00 is a two-byte spelling of 3, and the status code 2^33 + 2 keeps its low
  // 32 bits, which are 2.
  const struct {
    const char* name;
    std::string bytes;
    bool decodes = true;  // by the generated messages
  } cases[] = {
      {"plain", request_of(span(""))},
      {"name twice, the last wins", request_of(span(len_field(5, "second")))},
      {"unknown fields", request_of(span(varint_field(99, 5) + len_field(98, "x") +
                                         std::string("\xbd\x06\x01\x02\x03\x04", 6)))},
      {"known field, other wire type", request_of(span(varint_field(5, 7)))},
      {"non-minimal length", request_of(std::string("\x12\x83\x00", 3) + len_field(5, "n"))},
      {"text then integer value",
       request_of(span(len_field(9, len_field(1, "gen_ai.usage.input_tokens") +
                                        len_field(2, len_field(1, "x") + varint_field(3, 40)))))},
      {"value given twice",
       request_of(span(len_field(9, len_field(1, "k") + len_field(2, len_field(1, "a")) +
                                        len_field(2, varint_field(2, 1)))))},
      {"status twice",
       request_of(span(len_field(15, varint_field(3, 2)) + len_field(15, len_field(2, "late"))))},
      {"resource twice",
       request_of(span(""), len_field(1, len_field(1, len_field(1, "service.name") +
                                                          len_field(2, len_field(1, "a")))) +
                                len_field(1, varint_field(2, 3)))},
      {"unknown group", request_of(span(std::string("\xcb\x06\x08\x01\xcc\x06", 6)))},
      {"stray end group", request_of(span(std::string("\xcc\x06", 2))), false},
      {"truncated", request_of(span("")).substr(0, 12), false},
      {"invalid UTF-8 key",
       request_of(span(len_field(9, len_field(1, "\xc3") + len_field(2, len_field(1, "v"))))),
       false},
      {"six-byte tag", std::string("\x8a\x80\x80\x80\x80\x00\x00", 7), false},
      {"five-byte tag", std::string("\x8a\x80\x80\x80\x00\x00", 6)},
      {"six-byte length", std::string("\x0a\x80\x80\x80\x80\x80\x00", 7), false},
      {"ten-byte varint",
       request_of(span(std::string("\xb0\x01", 2) +
                       std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10)))},
      {"status code beyond 32 bits",
       request_of(span(len_field(15, varint_field(3, (1ull << 33) + 2))))},
      {"double and bytes values",
       request_of(span(len_field(9, len_field(1, "d") +
                                        len_field(2, std::string("\x21\0\0\0\0\0\0\xf8\x3f", 9))) +
                       len_field(9, len_field(1, "b") + len_field(2, len_field(7, "\x00\xff")))))},
  };
  for (const auto& c : cases) {
    // The stated outcome is checked separately, because the comparison below would also pass if a
    // case meant to decode were refused by both sides.
    EXPECT_EQ(otlp_protobuf_to_canonical_json(c.bytes).has_value(), c.decodes) << c.name;
    expect_read_as_decoded(c.bytes, c.name);
  }

  // Unknown groups nested up to the recursion limit, inside every part the
  // wire reader leaves to the messages: refused exactly where decoding the
  // whole request refuses them.
  const auto groups = [](int n) { return std::string(n, '\x4b') + std::string(n, '\x4c'); };
  // The parts sit at different depths below the request, from 2 messages for a resource to 6 for
  // an event attribute's value. With protobuf's default limit of 100 they run out at different
  // values of n, roughly 94 to 98, and the range covers both sides for each.
  for (int n = 88; n <= 101; ++n) {
    const std::string g = groups(n);
    // The value message holds nothing but the groups, so it has no known kind. The same key and
    // value pair serves the span attribute and the event attribute.
    const std::string value = len_field(1, "k") + len_field(2, g);
    const std::string name = std::to_string(n) + " groups in ";
    expect_read_as_decoded(request_of(span(len_field(9, value))), name + "a span attribute");
    expect_read_as_decoded(request_of(span(len_field(11, len_field(3, value)))),
                           name + "an event attribute");
    expect_read_as_decoded(request_of(span(len_field(13, g))), name + "a link");
    // Written out by hand because the scope message has to stand inside the scope entry, whereas
    // the extra argument of request_of lands one level higher, beside it.
    expect_read_as_decoded(len_field(1, len_field(2, len_field(1, g) + span(""))),
                           name + "a scope");
    expect_read_as_decoded(request_of(span(""), len_field(1, g)), name + "a resource");
  }
}

TEST(OtlpProtobuf, CanonicalJsonForm) {
  Request req;
  auto* span = req.add_resource_spans()->add_scope_spans()->add_spans();
  // Ids are written as hex and bytes values as base64. The id bytes ab cd therefore print as
  // "abcd", while the four letters abcd given as a bytes value below print as "YWJjZA==".
  span->set_trace_id("\xab\xcd");
  span->set_name("n");
  auto* kv = span->add_attributes();
  kv->set_key("k");
  kv->mutable_value()->set_int_value(-7);
  auto* b = span->add_attributes();
  b->set_key("b");
  b->mutable_value()->set_bytes_value("abcd");
  auto json = otlp_protobuf_to_canonical_json(encode(req));
  ASSERT_TRUE(json) << json.error().chained();
  // The whole text is compared, so field order counts. Fields left at their defaults are written
  // out, unset messages are null, and 64-bit integers are quoted, as with "-7" and the two times.
  EXPECT_EQ(
      *json,
      R"({"resourceSpans":[{"resource":null,"scopeSpans":[{"scope":null,"spans":[{"traceId":"abcd",)"
      R"("spanId":"","traceState":"","parentSpanId":"","flags":0,"name":"n","kind":0,)"
      R"("startTimeUnixNano":"0","endTimeUnixNano":"0","attributes":[{"key":"k","value":)"
      R"({"intValue":"-7"}},{"key":"b","value":{"bytesValue":"YWJjZA=="}}],)"
      R"("droppedAttributesCount":0,"events":[],"droppedEventsCount":0,"links":[],)"
      R"("droppedLinksCount":0,"status":null}],"schemaUrl":""}],"schemaUrl":""}]})");
  auto full = otlp_protobuf_to_canonical_json(encode(sample_request()));
  ASSERT_TRUE(full);
  EXPECT_NE(
      full->find(
          R"("resource":{"attributes":[{"key":"service.name","value":{"stringValue":"planner"}}],"droppedAttributesCount":0,"entityRefs":[]})"),
      std::string::npos);
  EXPECT_NE(full->find(R"({"key":"x.empty","value":{}})"), std::string::npos);
  // The index appears when it is set; the attributes in the exact text above, where it is zero, do
  // not have it.
  EXPECT_NE(full->find(R"({"key":"x.none","value":null,"keyStrindex":4})"), std::string::npos);
  EXPECT_NE(full->find(R"({"doubleValue":null})"), std::string::npos);
  EXPECT_NE(full->find(R"("status":{"message":"timeout","code":2})"), std::string::npos);
  EXPECT_NE(
      full->find(
          R"("links":[{"traceId":"01","spanId":"","traceState":"","attributes":[],"droppedAttributesCount":0,"flags":1}])"),
      std::string::npos);
}

TEST(OtlpProtobuf, Refusals) {
  // No bytes at all is a valid encoding of an empty request, so the result is an empty list and
  // not an error.
  EXPECT_EQ(parse_otlp_protobuf("")->size(), 0u);

  // Each of the three bytes says that another follows, so the input ends in the middle of the
  // first tag.
  auto bad = parse_otlp_protobuf("\xff\xff\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Failed to decode OTLP protobuf ExportTraceServiceRequest");
  // The outer message and one cause beneath it.
  EXPECT_EQ(bad.error().chain().size(), 2u);

  Request utf8;
  utf8.add_resource_spans()->add_scope_spans()->add_spans()->set_name("ok");
  std::string bytes = encode(utf8);
  // The name is the one text in this request, so the search finds its two bytes. Overwriting the
  // first in place keeps the length correct and leaves bad UTF-8 as the sole reason for refusal.
  const auto at = bytes.find("ok");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = '\xc3';  // a lead byte without its continuation
  EXPECT_EQ(parse_otlp_protobuf(bytes).error().message(),
            "Failed to decode OTLP protobuf ExportTraceServiceRequest");

  // Nesting the decoder accepts but the JSON form cannot hold.
  Request deep;
  auto* kv = deep.add_resource_spans()->add_scope_spans()->add_spans()->add_attributes();
  kv->set_key("k");
  pb_common::AnyValue* v = kv->mutable_value();
  // An array level costs two messages on the wire but three levels of JSON: two objects and a
  // list. With the five messages around it the value reaches depth 95, just inside protobuf's
  // default limit of 100, while its JSON goes past the reader's limit.
  for (int i = 0; i < 45; ++i) v = v->mutable_array_value()->add_values();
  v->set_string_value("x");
  auto refused = parse_otlp_protobuf(encode(deep));
  ASSERT_FALSE(refused);
  // The outer message names the JSON step, which shows that decoding succeeded and the refusal
  // came afterwards.
  EXPECT_EQ(refused.error().message(), "Failed to parse OTEL JSON");
  EXPECT_TRUE(refused.error().chained().find("recursion limit exceeded") != std::string::npos);

  // Beyond the decoder's own recursion limit.
  Request deeper;
  auto* kv2 = deeper.add_resource_spans()->add_scope_spans()->add_spans()->add_attributes();
  v = kv2->mutable_value();
  // At two messages a level this reaches depth 245, far past the limit, so the error is the
  // decoder's and not the JSON reader's.
  for (int i = 0; i < 120; ++i) v = v->mutable_array_value()->add_values();
  EXPECT_EQ(parse_otlp_protobuf(encode(deeper)).error().message(),
            "Failed to decode OTLP protobuf ExportTraceServiceRequest");
}

TEST(OtlpProtobuf, DecoderLimitDecidesAroundItsBoundary) {
  // Spans are decoded one by one; whether a request is refused by the decoder
  // must still be what decoding it whole says, right at the recursion limit.
  bool saw_decoded = false, saw_refused = false;
  // A list level costs three messages: the list, its entry and the entry's value. With five around
  // them, 26 levels reach depth 83 and 38 reach 119. At the default limit of 100, 31 levels (98)
  // still decode and 32 (101) do not.
  for (int levels = 26; levels <= 38; ++levels) {
    Request req;
    auto* kv = req.add_resource_spans()->add_scope_spans()->add_spans()->add_attributes();
    kv->set_key("k");
    pb_common::AnyValue* v = kv->mutable_value();
    for (int i = 0; i < levels; ++i) {
      auto* entry = v->mutable_kvlist_value()->add_values();
      v = entry->mutable_value();
    }
    const std::string bytes = encode(req);
    (otlp_protobuf_to_canonical_json(bytes) ? saw_decoded : saw_refused) = true;
    // Beyond that, the JSON reader's own nesting limit applies.
    expect_read_as_decoded(bytes, std::to_string(levels) + " levels");
  }
  // Guards the range itself: if the limit or the message layout changed so that no level crossed
  // the boundary, the loop would still pass but prove nothing about it.
  EXPECT_TRUE(saw_decoded && saw_refused);
}

}  // namespace
}  // namespace kf
