// The local-redacted form of received traces: what is digested, what is kept
// and the provenance record that replaces the metadata.
#include "server/redaction.h"

#include <gtest/gtest.h>

#include "core/json/json_writer.h"
#include "core/provenance/digest.h"

namespace kf::server {
namespace {

const std::string kPayload(64, 'p');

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
  EXPECT_EQ(redact_otlp_text(""),
            "[redacted sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
            "chars=0]");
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
  EXPECT_TRUE(s.flag_details.empty());
  EXPECT_EQ(s.content, text_redaction("search", 6));
  EXPECT_EQ(s.tool_error, text_redaction("rate limited", 12));
  EXPECT_EQ(s.output, text_redaction("none", 4));
  EXPECT_EQ(s.agent_id, redact_otlp_id("worker"));
  EXPECT_FALSE(s.input_context.has_value());
  ASSERT_TRUE(s.tool_params.has_value());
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
  const Trace bare = redact_otlp_trace(t, kPayload);
  EXPECT_EQ(json::to_compact_text(JsonValue(bare.metadata.to_json())),
            "{\"privacy\":\"local-redacted\",\"source_metadata_bytes\":2,"
            "\"source_metadata_sha256\":\"" +
                sha256_hex("{}") + "\",\"source_payload_sha256\":\"" + kPayload + "\"}");

  t.metadata["service"] = "x";
  t.metadata["otlp"] = JsonValue::object({{"degraded_ingest", true}, {"issues", {"a"}}});
  const std::string received = "{\"otlp\":{\"degraded_ingest\":true,\"issues\":[\"a\"]},\"service\":\"x\"}";
  const Trace r = redact_otlp_trace(t, kPayload);
  EXPECT_EQ(r.metadata.size(), 5u);
  EXPECT_EQ(r.metadata.count("service"), 0u);
  EXPECT_EQ(json::to_compact_text(r.metadata.at("otlp")),
            "{\"degraded_ingest\":true,\"issues\":[\"a\"]}");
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

}  // namespace
}  // namespace kf::server
