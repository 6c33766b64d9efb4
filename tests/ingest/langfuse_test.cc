// The Langfuse export reader: collecting observations from every export
// shape, ordering by time text, step kinds and fields, usage counts, and the
// trace id, agent name and model lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/ingest_test_util.h"
#include "ingest/langfuse.h"

namespace kf {
namespace {

using test::error_of;

Trace langfuse_read_ok(const std::string& text) {
  auto trace = parse_langfuse_export(text);
  EXPECT_TRUE(trace) << trace.error().chained() << "\n" << text;
  return trace ? *trace : Trace{};
}

std::vector<std::string> contents(const Trace& trace) {
  std::vector<std::string> out;
  for (const auto& s : trace.steps) out.push_back(s.content);
  return out;
}

TEST(Langfuse, TraceWithObservations) {
  auto trace = parse_langfuse_export(test::ingest_fixture("langfuse_trace.json"));
  ASSERT_TRUE(trace) << trace.error().chained();
  test::expect_golden_trace("langfuse_trace.trace.pretty.json", *trace);
}

TEST(Langfuse, ListOfTraces) {
  auto trace = parse_langfuse_export(test::ingest_fixture("langfuse_traces_list.json"));
  ASSERT_TRUE(trace) << trace.error().chained();
  test::expect_golden_trace("langfuse_traces_list.trace.pretty.json", *trace);
}

// A page of GET observations of the public API: three observations under
// "data", the generation's usage null beside its usage details.
TEST(Langfuse, ObservationsListResponse) {
  auto trace = parse_langfuse_export(test::ingest_fixture("langfuse_observations_page.json"));
  ASSERT_TRUE(trace) << trace.error().chained();
  test::expect_golden_trace("langfuse_observations_page.trace.pretty.json", *trace);
  ASSERT_EQ(trace->steps.size(), 3u);
  EXPECT_EQ(trace->trace_id, "0c9d8e7f-6a5b-4c3d-2e1f-0a9b8c7d6e5f");
  EXPECT_EQ(trace->steps[1].tokens, 7694u);
  EXPECT_EQ(trace->total_tokens, 7694u);
}

TEST(Langfuse, Failures) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  const std::string none = "Langfuse export contains no observations";
  const Case cases[] = {
      {"not JSON", "?", "Invalid JSON in Langfuse export: expected value at line 1 column 1"},
      {"nested too deep", std::string(128, '[') + std::string(128, ']'),
       "Invalid JSON in Langfuse export: recursion limit exceeded at line 1 column 128"},
      {"empty list", "[]", none},
      {"empty observations", R"({"observations":[],"traces":[{}]})", none},
      {"empty traces", R"({"traces":[]})", none},
      {"traces without observations", R"({"traces":[{"observations":[]},{"observations":[]}]})",
       none},
      {"list of traces without observations", R"([{"observations":[]}])", none},
      {"empty list response", R"({"data":[],"meta":{"page":1,"limit":50,"totalItems":0,"totalPages":0}})",
       none},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_langfuse_export(c.input)), c.message) << c.name;
}

TEST(Langfuse, WholeInputAsTheOnlyObservation) {
  for (const std::string input : {"{}", "null", "5", R"("text")", "true",
                                  R"({"observations":"x","traces":{}})"}) {
    Trace trace = langfuse_read_ok(input);
    ASSERT_EQ(trace.steps.size(), 1u) << input;
    const TraceStep& s = trace.steps[0];
    EXPECT_EQ(s.step_type, StepType::ToolCall) << input;
    EXPECT_EQ(s.content, "langfuse observation") << input;
    EXPECT_EQ(s.tool_name, "langfuse_observation") << input;
    EXPECT_EQ(s.tokens, 0u) << input;
    EXPECT_EQ(s.tool_success, true) << input;
    EXPECT_EQ(trace.trace_id, "langfuse-trace") << input;
    EXPECT_EQ(trace.agent_name, "langfuse-agent") << input;
    EXPECT_EQ(trace.framework, "langfuse") << input;
    EXPECT_EQ(trace.metadata, (JsonObject{{"source", "langfuse-export"}})) << input;
  }
}

TEST(Langfuse, Collection) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> contents;
  };
  const Case cases[] = {
      {"observations before traces", R"({"observations":[{"name":"o"}],"traces":[{"name":"t"}]})",
       {"o"}},
      {"traces", R"({"traces":[{"observations":[{"name":"a"}]},{"name":"whole"},{"observations":[{"name":"c"}]}]})",
       {"a", "whole", "c"}},
      {"list with a null observations member",
       R"([{"name":"x"},{"observations":null,"name":"y"},{"observations":[{"name":"z1"},{"name":"z2"}]}])",
       {"x", "y", "z1", "z2"}},
      {"list of observations", R"([{"name":"p"},{"name":"q"}])", {"p", "q"}},
      {"list of plain values", R"([1,"s",null])", {"langfuse observation", "langfuse observation", "langfuse observation"}},
      {"list response of observations",
       R"({"meta":{"cursor":"c2"},"data":[{"traceId":"t","type":"SPAN","name":"a"},{"traceId":"t","type":"EVENT","name":"b"}]})",
       {"a", "b"}},
      {"list response of traces",
       R"({"data":[{"id":"t1","observations":[{"name":"a"},{"name":"b"}]},{"id":"t2","observations":[{"name":"c"}]}],"meta":{}})",
       {"a", "b", "c"}},
      {"data without a meta object", R"({"data":[{"name":"inner"}],"meta":null,"name":"whole"})", {"whole"}},
  };
  for (const auto& c : cases) EXPECT_EQ(contents(langfuse_read_ok(c.input)), c.contents) << c.name;
}

TEST(Langfuse, Ordering) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> contents;
  };
  const Case cases[] = {
      {"keyless first, then by text",
       R"([{"name":"1","startTime":"b"},{"name":"2","startTime":"a"},{"name":"3","timestamp":5}])",
       {"3", "2", "1"}},
      {"non-text key passed over",
       R"([{"name":"late","startTime":"2"},{"name":"early","startTime":1,"createdAt":"1"}])",
       {"early", "late"}},
      {"keys of different members compare",
       R"([{"name":"s","start_time":"b"},{"name":"t","timestamp":"a"}])", {"t", "s"}},
      {"equal keys keep collection order",
       R"([{"name":"x","startTime":"k","type":"llm"},{"name":"y","createdAt":"k"}])", {"x", "y"}},
      {"proper prefix first", R"([{"name":"long","startTime":"2024-01"},{"name":"short","startTime":"2024"}])",
       {"short", "long"}},
  };
  for (const auto& c : cases) EXPECT_EQ(contents(langfuse_read_ok(c.input)), c.contents) << c.name;
}

TEST(Langfuse, StepKinds) {
  struct Case {
    std::string members;
    StepType type;
  };
  const Case cases[] = {
      {R"("type":"GENERATION")", StepType::Reasoning}, {R"("type":"Chat")", StepType::Reasoning},
      {R"("type":"llm")", StepType::Reasoning},        {R"("type":"completion")", StepType::Reasoning},
      {R"("type":"SPAN")", StepType::ToolCall},        {R"("type":"Tool")", StepType::ToolCall},
      {R"("type":"RETRIEVER","model":"m")", StepType::ToolCall},
      {R"("type":"EVENT","model":null)", StepType::Reasoning},
      {R"("type":"EVENT")", StepType::ToolCall},       {R"("type":"","model":1)", StepType::Reasoning},
      {R"("type":5,"model":"m")", StepType::Reasoning}, {R"("model":"m")", StepType::Reasoning},
      {R"("type":"agent")", StepType::ToolCall},       {"", StepType::ToolCall},
  };
  for (const auto& c : cases) {
    Trace trace = langfuse_read_ok("{" + c.members + "}");
    EXPECT_EQ(trace.steps[0].step_type, c.type) << c.members;
  }
}

TEST(Langfuse, StepFields) {
  Trace reasoning = langfuse_read_ok(R"({"type":"generation","input":{"b":1,"a":"x"},"level":"ERROR"})");
  const TraceStep& r = reasoning.steps[0];
  EXPECT_EQ(r.tool_params, JsonValue({{"a", "x"}, {"b", 1}}));
  EXPECT_FALSE(r.tool_name.has_value());
  EXPECT_FALSE(r.tool_success.has_value());
  EXPECT_EQ(r.content, R"({"a":"x","b":1})");
  EXPECT_EQ(r.input_context, R"({"a":"x","b":1})");

  Trace texts = langfuse_read_ok(R"({"input":"q","prompt":"p","output":"o","completion":"","name":"n"})");
  EXPECT_EQ(texts.steps[0].content, "q\np\no");
  EXPECT_EQ(texts.steps[0].output, "o");

  Trace null_input = langfuse_read_ok(R"({"input":null,"prompt":"p","output":[1,2.5],"completion":"c"})");
  const TraceStep& n = null_input.steps[0];
  EXPECT_FALSE(n.input_context.has_value());
  ASSERT_TRUE(n.tool_params.has_value());
  EXPECT_TRUE(n.tool_params->is_null());
  EXPECT_EQ(n.content, "p\n[1,2.5]\nc");
  EXPECT_EQ(n.output, "[1,2.5]");

  Trace empty_name = langfuse_read_ok(R"({"name":"","input":""})");
  EXPECT_EQ(empty_name.steps[0].content, "");
  EXPECT_EQ(empty_name.steps[0].tool_name, "");
  EXPECT_EQ(empty_name.steps[0].input_context, "");

  struct ErrorCase {
    std::string members;
    std::optional<std::string> tool_error;
    bool success;
  };
  const ErrorCase errors[] = {
      {R"("statusMessage":null,"error":"e")", std::nullopt, true},
      {R"("error":"e")", "e", true},
      {R"("statusMessage":"","error":"e")", "", true},
      {R"("statusMessage":5)", std::nullopt, true},
      {R"("level":"ERROR")", std::nullopt, false},
      {R"("level":"error","statusMessage":"s")", "s", true},
  };
  for (const auto& c : errors) {
    Trace trace = langfuse_read_ok("{" + c.members + "}");
    EXPECT_EQ(trace.steps[0].tool_error, c.tool_error) << c.members;
    EXPECT_EQ(trace.steps[0].tool_success, c.success) << c.members;
  }
}

TEST(Langfuse, UsageCounts) {
  struct Case {
    std::string members;
    std::uint32_t tokens;
  };
  const Case cases[] = {
      {R"("usage":{"total":"120","input":5})", 120},
      {R"("usage":{"total":1.5,"input":3,"output":"4"})", 7},
      {R"("usage":{"total":"-1"})", 0},
      {R"("usage":{"total":"+0012"})", 12},
      {R"("usage":{"total":" 5","totalTokens":6})", 6},
      {R"("usage":{"total":-5,"total_tokens":"7"})", 7},
      {R"("usage":{"total":1e3,"totalUsage":3})", 3},
      {R"("usage":{"total":"","promptTokens":2,"completion_tokens":"3"})", 5},
      {R"("usage":{"input":4294967295,"output":1})", 4294967295u},
      {R"("usage":{"input":18446744073709551615,"output":"18446744073709551615"})", 4294967295u},
      {R"("usage":{"total":18446744073709551616,"input":2})", 2},
      // A usage without counts falls through to the usage details.
      {R"("usage":null,"usageDetails":{"total":9})", 9},
      {R"("usage":null,"usageDetails":{"input":1200,"output":350,"cache_read_input_tokens":6144})", 7694},
      {R"("usage":{"input":null,"output":null,"total":null,"unit":"TOKENS"},"usageDetails":{"input":3,"output":4})", 7},
      {R"("usage":{"unit":"TOKENS"},"usage_details":{"input":3,"output":4})", 7},
      {R"("usage":{"input":0,"output":null},"usageDetails":{"input":3})", 0},
      {R"("usage":null,"totalTokens":9)", 0},
      // Usage details without a total count every member that holds a count.
      {R"("usageDetails":{"input":"5","output":2,"output_reasoning_tokens":3,"unit":"TOKENS","x":1.5,"y":-1})", 10},
      {R"("usageDetails":{"input":5,"output":2,"cache_read_input_tokens":100,"total":20})", 20},
      {R"("usageDetails":{"input":18446744073709551615,"output":1})", 4294967295u},
      {R"("usage_details":{"input":5,"output":2,"cache_read_input_tokens":100})", 7},
      {R"("usage":5,"totalTokens":9)", 0},
      {R"("usage_details":{"total":4},"totalTokens":9)", 4},
      {R"("totalTokens":9)", 9},
      // Without a usage record the observation is read as one, its "input" too.
      {R"("input":"3","output":4)", 7},
  };
  for (const auto& c : cases) {
    Trace trace = langfuse_read_ok("{" + c.members + "}");
    EXPECT_EQ(trace.steps[0].tokens, c.tokens) << c.members;
  }
  Trace two = langfuse_read_ok(R"([{"totalTokens":4294967295},{"totalTokens":4294967295}])");
  EXPECT_EQ(two.total_tokens, 4294967295u);
}

TEST(Langfuse, TraceIdAgentAndModel) {
  struct Case {
    const char* name;
    std::string input;
    std::string trace_id;
    std::string agent_name;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      {"root id not text", R"({"id":7,"traceId":"tx","sessionId":"s","observations":[{}]})", "tx", "s",
       std::nullopt},
      {"from sorted observations",
       R"([{"trace_id":"late","name":"n2","startTime":"2"},{"traceId":5,"trace_id":"early","name":"n1","startTime":"1"}])",
       "early", "n1", std::nullopt},
      {"empty texts taken", R"({"id":"","userId":"","model":"","observations":[{"model":"m"}]})", "", "", ""},
      {"model in collection order",
       R"([{"model":"m2","startTime":"2","name":"second"},{"model":"m1","startTime":"1","name":"first"}])",
       "langfuse-trace", "first", "m2"},
  };
  for (const auto& c : cases) {
    Trace trace = langfuse_read_ok(c.input);
    EXPECT_EQ(trace.trace_id, c.trace_id) << c.name;
    EXPECT_EQ(trace.agent_name, c.agent_name) << c.name;
    auto it = trace.metadata.find("model");
    std::optional<std::string> model;
    if (it != trace.metadata.end()) model = it->second.get<std::string>();
    EXPECT_EQ(model, c.model) << c.name;
  }
}

}  // namespace
}  // namespace kf
