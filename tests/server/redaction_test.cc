// The local-redacted form of received traces: what is digested, what is kept
// and the provenance record that replaces the metadata.
#include "pipeline/redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "ingest/otlp_reader.h"
#include "server/otlp/trace_merge.h"

namespace kf::server {
namespace {

// Checks that redaction replaces texts and agent names with SHA-256 digests while a trace's shape,
// counts and tool names survive. The first tests call the redaction functions on hand-built
// values; the last one builds OTLP JSON with the export helpers and sends it down two paths. One
// path parses whole traces and then redacts them, the other redacts single span parts and
// assembles them afterwards, and both must end in equal traces. The 64 characters here have the
// length of a SHA-256 in hex and must come back unchanged as source_payload_sha256, since
// redaction is handed the payload's digest, not the payload.
const std::string kPayload(64, 'p');

// One span of an export: its start in microseconds after a fixed time (it
// ends 50 later), the attribute list's elements, and the status message of
// a failed span.
struct ExportSpan {
  // Hex digits, at most 16 of them, because export_json subtracts the length from 16 to pad it:
  // "a0" is sent as 00000000000000a0. The unpadded form also ends the span's name.
  std::string id;
  // Empty for a root span, which then has no parentSpanId at all.
  std::string parent;
  int start_us = 0;
  // Already joined by commas and without the brackets, since export_json pastes the text in as it
  // stands.
  std::string attributes;
  // Pasted without escaping, so it must hold no quotes, backslashes or control characters. Empty
  // gives status code 0; a text gives code 2 with that message.
  std::string error = {};
};

// The spans of one resource, named by its "service.name" (none when empty).
struct ExportResource {
  std::string service;
  std::vector<ExportSpan> spans;
};

// append_escaped supplies the quotes around the value as well, so a value that is itself JSON,
// such as tool arguments, arrives as one string. The key is pasted unescaped.
std::string export_attribute(const std::string& key, const std::string& value) {
  std::string out = "{\"key\":\"" + key + "\",\"value\":{\"stringValue\":";
  json::append_escaped(out, value);
  return out + "}}";
}

// The list ends without a comma, so a caller can join a further attribute to it, as the "critic"
// case below does.
std::string export_chat(const std::string& prompt) {
  return export_attribute("gen_ai.operation.name", "chat") + "," +
         export_attribute("gen_ai.prompt.0.content", prompt) +
         ",{\"key\":\"gen_ai.usage.input_tokens\",\"value\":{\"intValue\":40}}"
         ",{\"key\":\"gen_ai.usage.output_tokens\",\"value\":{\"intValue\":4}}";
}

std::string export_agent(const std::string& name) {
  return export_attribute("gen_ai.operation.name", "invoke_agent") + "," +
         export_attribute("gen_ai.agent.name", name);
}

std::string export_tool(const std::string& tool, const std::string& arguments) {
  return export_attribute("gen_ai.operation.name", "execute_tool") + "," +
         export_attribute("gen_ai.tool.name", tool) + "," +
         export_attribute("gen_ai.tool.call.arguments", arguments);
}

// Puts every span under the same trace id, whichever resource it belongs to, so the parsers must
// find one trace in the whole export.
std::string export_json(const std::vector<ExportResource>& resources) {
  std::string out = "{\"resourceSpans\":[";
  for (std::size_t r = 0; r < resources.size(); ++r) {
    const ExportResource& res = resources[r];
    if (r != 0) out += ',';
    out += "{\"resource\":{\"attributes\":[";
    if (!res.service.empty()) out += export_attribute("service.name", res.service);
    out += "]},\"scopeSpans\":[{\"scope\":{\"name\":\"run\"},\"spans\":[";
    // Span ids are padded to their 16 hex digits.
    const auto span_id = [](const std::string& id) {
      return std::string(16 - id.size(), '0') + id;
    };
    for (std::size_t i = 0; i < res.spans.size(); ++i) {
      const ExportSpan& s = res.spans[i];
      // Microseconds become nanoseconds: a start_us of 100 adds 100000, and the end lies another
      // 50000 later. Both are written as quoted strings, the form OTLP JSON uses for 64-bit
      // integers.
      const std::uint64_t start =
          1797410307200000000ull + static_cast<std::uint64_t>(s.start_us) * 1000;
      if (i != 0) out += ',';
      out +=
          "{\"traceId\":\"5f0c2a9e8d7b6c5a4f3e2d1c0b0a0908\",\"spanId\":\"" + span_id(s.id) + "\"";
      if (!s.parent.empty()) out += ",\"parentSpanId\":\"" + span_id(s.parent) + "\"";
      out += ",\"name\":\"span " + s.id + "\",\"kind\":1,\"startTimeUnixNano\":\"" +
             std::to_string(start) + "\",\"endTimeUnixNano\":\"" + std::to_string(start + 50000) +
             "\",\"attributes\":[" + s.attributes + "],\"status\":{\"code\":" +
             (s.error.empty() ? "0}" : "2,\"message\":\"" + s.error + "\"}") + "}";
    }
    out += "]}]}";
  }
  return out + "]}";
}

// The digest covers bytes but the length counts characters, so the caller passes the count;
// digest_of.size() would give 6 for the five-character case below.
std::string text_redaction(std::string_view digest_of, std::size_t chars) {
  return "[redacted sha256=" + sha256_hex(digest_of) + " chars=" + std::to_string(chars) + "]";
}

TEST(Redaction, TextsAndNamesBecomeDigests) {
  struct Case {
    std::string text;
    std::size_t chars;
  };
  // Five characters, one of them two bytes long; the empty text.
  const Case cases[] = {{"h\xc3\xa9llo", 5}, {"", 0}, {"plain", 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(redact_otlp_text(c.text), text_redaction(c.text, c.chars)) << c.text;
  }
  // Spelled out in full, so this check does not depend on text_redaction or sha256_hex, which
  // build the expected values in the loop above.
  EXPECT_EQ(redact_otlp_text(""),
            "[redacted sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
            "chars=0]");
  // An id has its own tag and no length, so the same word gives different strings as a text and as
  // an id.
  EXPECT_EQ(redact_otlp_id("agent-7"), "[redacted-id sha256=" + sha256_hex("agent-7") + "]");
}

TEST(Redaction, StepsKeepTheirShapeAndLoseTheirTexts) {
  Trace t;
  t.trace_id = "abc";
  t.agent_name = "planner";
  t.framework = "otel";
  t.total_tokens = 30;
  TraceStep tool;
  tool.id = 1;
  tool.step_type = StepType::ToolCall;
  tool.content = "search";
  tool.tokens = 30;
  tool.tool_name = "search_files";
  // The keys go in as b, a; the digest checked below is taken over the text with sorted keys.
  tool.tool_params = JsonValue::object({{"b", 1}, {"a", "x"}});
  tool.tool_success = false;
  tool.tool_error = "rate limited";
  tool.agent_id = "worker";
  tool.output = "none";
  tool.flags = {StepFlag::Retry};
  tool.flag_details = {"retried"};
  t.steps = {tool, TraceStep{}};
  t.steps[1].id = 2;
  t.steps[1].content = "think";

  const Trace r = redact_otlp_trace(t, kPayload);
  EXPECT_EQ(r.trace_id, "abc");
  EXPECT_EQ(r.framework, "otel");
  EXPECT_EQ(r.total_tokens, 30u);
  EXPECT_EQ(r.agent_name, redact_otlp_id("planner"));
  ASSERT_EQ(r.steps.size(), 2u);
  const TraceStep& s = r.steps[0];
  EXPECT_EQ(s.id, 1u);
  EXPECT_EQ(s.step_type, StepType::ToolCall);
  EXPECT_EQ(s.tokens, 30u);
  EXPECT_EQ(s.tool_name, "search_files");
  EXPECT_EQ(s.tool_success, false);
  EXPECT_EQ(s.flags, std::vector<StepFlag>{StepFlag::Retry});
  // The flags themselves are kept, but their details are dropped outright rather than digested.
  EXPECT_TRUE(s.flag_details.empty());
  EXPECT_EQ(s.content, text_redaction("search", 6));
  EXPECT_EQ(s.tool_error, text_redaction("rate limited", 12));
  EXPECT_EQ(s.output, text_redaction("none", 4));
  EXPECT_EQ(s.agent_id, redact_otlp_id("worker"));
  EXPECT_FALSE(s.input_context.has_value());
  ASSERT_TRUE(s.tool_params.has_value());
  // The parameters turn into an object with the size and digest of their compact text:
  // {"a":"x","b":1} is 15 bytes long.
  EXPECT_EQ(s.tool_params->compact(),
            "{\"bytes\":15,\"redacted_sha256\":\"" + sha256_hex("{\"a\":\"x\",\"b\":1}") + "\"}");
  // Absent optional fields stay absent.
  EXPECT_FALSE(r.steps[1].tool_params.has_value());
  EXPECT_FALSE(r.steps[1].agent_id.has_value());
  EXPECT_FALSE(r.steps[1].tool_error.has_value());
}

TEST(Redaction, MetadataBecomesTheProvenanceRecord) {
  Trace t;
  t.trace_id = "abc";
  // Empty metadata still yields a full record: its compact text is {}, hence 2 bytes and the
  // digest of those two characters.
  const Trace bare = redact_otlp_trace(t, kPayload);
  EXPECT_EQ(json::to_compact_text(JsonValue(bare.metadata.to_json())),
            "{\"privacy\":\"local-redacted\",\"source_metadata_bytes\":2,"
            "\"source_metadata_sha256\":\"" +
                sha256_hex("{}") + "\",\"source_payload_sha256\":\"" + kPayload + "\"}");

  t.metadata["service"] = "x";
  t.metadata["otlp"] = JsonValue::object({{"degraded_ingest", true}, {"issues", {"a"}}});
  const std::string received =
      "{\"otlp\":{\"degraded_ingest\":true,\"issues\":[\"a\"]},\"service\":\"x\"}";
  const Trace r = redact_otlp_trace(t, kPayload);
  // Four provenance fields plus the otlp entry, which is carried over unchanged so that the ingest
  // issues stay readable.
  EXPECT_EQ(r.metadata.size(), 5u);
  EXPECT_EQ(r.metadata.count("service"), 0u);
  EXPECT_EQ(json::to_compact_text(r.metadata.at("otlp")),
            "{\"degraded_ingest\":true,\"issues\":[\"a\"]}");
  // Digest and size cover the metadata as received, including the service entry that was dropped
  // and the otlp entry that was kept.
  EXPECT_EQ(r.metadata.at("source_metadata_sha256"), sha256_hex(received));
  EXPECT_EQ(r.metadata.at("source_metadata_bytes"), received.size());

  // A batch keeps its order; equal names give equal redactions.
  Trace other = t;
  other.trace_id = "def";
  const auto batch = redact_otlp_batch({t, other}, kPayload);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].trace_id, "abc");
  EXPECT_EQ(batch[1].trace_id, "def");
  EXPECT_EQ(batch[0].agent_name, batch[1].agent_name);
}

// The receiver stores the assembly of redacted parts; it must be the
// redaction of the trace the received spans give, whatever the order of the
// parts, with the trace's and the steps' agent names still telling apart
// what the received names did.
TEST(Redaction, RedactedPartsAssembleToTheRedactedTrace) {
  struct Case {
    const char* name;
    std::vector<ExportResource> resources;
    // The trace's name before redaction. step_agents has one entry per expected step, with nullopt
    // where the step must carry no agent id.
    std::string agent;
    std::vector<std::optional<std::string>> step_agents;
  };
  // In these cases the first resource's service names the trace, or "unknown" when it has none. A
  // step's name can come from its own span (c2, critic), from the nearest enclosing agent span
  // (d2, researcher) or from the service of a later resource (c3, worker). Agent spans add no
  // step, so the first case has three spans but two steps.
  const Case cases[] = {
      {"agent span over a chat and a failed tool",
       {{"planner",
         {{"a0", "", 0, export_agent("researcher")},
          {"a1", "a0", 100, export_chat("find the file")},
          {"a2", "a0", 200, export_tool("search", R"({"b":1,"a":"x"})"), "rate limited"}}}},
       "planner",
       {"researcher", "researcher"}},
      {"no service name",
       {{"", {{"b1", "", 100, export_chat("hello")}, {"b2", "", 200, export_tool("ls", "{}")}}}},
       "unknown",
       {std::nullopt, std::nullopt}},
      {"two resources, a chat naming its agent",
       {{"planner", {{"c1", "", 100, export_chat("plan")}}},
        {"worker",
         {{"c2", "", 200,
           export_chat("work") + "," + export_attribute("gen_ai.agent.name", "critic")},
          {"c3", "", 300, export_tool("write", R"({"path":"a.txt"})")}}}},
       "planner",
       {std::nullopt, "critic", "worker"}},
      {"an agent inside an agent",
       {{"planner",
         {{"d0", "", 0, export_agent("planner")},
          {"d1", "d0", 50, export_agent("researcher")},
          {"d2", "d1", 100, export_chat("inner")},
          {"d3", "d0", 200, export_chat("outer")}}}},
       "planner",
       {"researcher", "planner"}},
  };
  for (const auto& c : cases) {
    const std::string text = export_json(c.resources);
    auto traces = parse_otlp_json(text);
    auto groups = parse_otlp_json_parts(text);
    ASSERT_TRUE(traces && groups) << c.name;
    ASSERT_EQ(traces->size(), 1u) << c.name;
    ASSERT_EQ(groups->size(), 1u) << c.name;
    const Trace expected = redact_otlp_trace(traces->front(), kPayload);
    EXPECT_EQ(expected.agent_name, redact_otlp_id(c.agent)) << c.name;
    // Must stop the test on a mismatch, because the loop below indexes steps by the expected
    // count.
    ASSERT_EQ(expected.steps.size(), c.step_agents.size()) << c.name;
    for (std::size_t i = 0; i < c.step_agents.size(); ++i) {
      const auto& want = c.step_agents[i];
      EXPECT_EQ(expected.steps[i].agent_id,
                want ? std::optional<std::string>(redact_otlp_id(*want)) : std::nullopt)
          << c.name << " step " << i;
    }

    std::vector<SpanPart> parts = groups->front().parts;
    // Redacts in place and before assembly, so stored_otlp_trace has to work out the agents from
    // names that are already digests.
    for (SpanPart& part : parts) redact_span_part(part);
    const std::string id = groups->front().trace_id;
    EXPECT_EQ(stored_otlp_trace(id, parts, kPayload), expected)
        << c.name << "\n"
        << json::to_json_text(stored_otlp_trace(id, parts, kPayload)) << "\n"
        << json::to_json_text(expected);
    std::reverse(parts.begin(), parts.end());
    EXPECT_EQ(stored_otlp_trace(id, parts, kPayload), expected) << c.name << " (reversed)";
  }
}

}  // namespace
}  // namespace kf::server
