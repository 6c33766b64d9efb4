// The Langfuse export reader: collecting observations from every export
// shape, the steps the observation tree gives (model calls, roll-ups, tool
// calls, structure) and the usage counted, ordering by time text, step
// fields, usage counts, the trace id, agent name and model lookups, and the
// refusals of files that are not Langfuse exports or hold no call.
#include "ingest/langfuse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/ingest_test_util.h"

namespace kf {
namespace {

using test::error_of;

// Returns an empty Trace when parsing fails: a gtest ASSERT needs a void function, so the failure
// is recorded and the test goes on. A caller that indexes steps therefore relies on the input
// being accepted.
Trace langfuse_read_ok(const std::string& text) {
  auto trace = parse_langfuse_export(text);
  // The streamed operands are evaluated when the expectation fails and not otherwise, so error()
  // is never called on a successful result.
  EXPECT_TRUE(trace) << trace.error().chained() << "\n" << text;
  return trace ? *trace : Trace{};
}

// An observation with just a type and a name gives a step whose content is that name, so the
// Collection and Ordering tables can name their observations and read the resulting order from
// here.
std::vector<std::string> contents(const Trace& trace) {
  std::vector<std::string> out;
  for (const auto& s : trace.steps) out.push_back(s.content);
  return out;
}

// Each step as "model:NAME-OR-CONTENT:TOKENS" or "tool:NAME:TOKENS", then
// "total:N".
std::string step_summary(const Trace& trace) {
  std::string out;
  for (const auto& s : trace.steps) {
    // Whatever is not a Reasoning step is printed as a tool, and a tool step without a name shows
    // as "tool::TOKENS".
    const bool model = s.step_type == StepType::Reasoning;
    out += model ? "model:" + s.content : "tool:" + s.tool_name.value_or("");
    out += ":" + std::to_string(s.tokens) + " ";
  }
  // The total is the trace's own figure, not a sum of the printed steps. The two can differ: usage
  // of a structure observation reaches the total without giving a step, as in "tool:t:0 total:7".
  return out + "total:" + std::to_string(trace.total_tokens);
}

// The fixture tests call the parser directly instead of langfuse_read_ok, so that ASSERT_TRUE ends
// the test before a failed result is dereferenced.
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

// A page of GET observations of the public API: a retrieval, a generation
// whose usage is null beside its usage details, and an event.
TEST(Langfuse, ObservationsListResponse) {
  auto trace = parse_langfuse_export(test::ingest_fixture("langfuse_observations_page.json"));
  ASSERT_TRUE(trace) << trace.error().chained();
  test::expect_golden_trace("langfuse_observations_page.trace.pretty.json", *trace);
  // When KF_WRITE_GOLDEN is set the golden file is rewritten and nothing is compared, so the
  // explicit checks from here on still pin the main values. The size must be asserted before steps
  // are indexed.
  ASSERT_EQ(trace->steps.size(), 2u);
  EXPECT_EQ(trace->trace_id, "0c9d8e7f-6a5b-4c3d-2e1f-0a9b8c7d6e5f");
  EXPECT_EQ(trace->steps[0].tool_name, "retrieve-policy");
  EXPECT_EQ(trace->steps[1].tokens, 7694u);
  // The total equals the tokens of the one generation, so neither the retrieval nor the event may
  // add usage.
  EXPECT_EQ(trace->total_tokens, 7694u);
}

// A download of the UI ({"trace": ..., "observations": [...]}) of an agent
// run: an agent observation and a generation rolling up two model calls, a
// LangGraph tool node with a tool run and a hidden channel write, and a tool
// span recorded by its GenAI attributes.
TEST(Langfuse, UiDownloadOfAnAgentRun) {
  auto trace = parse_langfuse_export(test::ingest_fixture("langfuse_ui_download.json"));
  ASSERT_TRUE(trace) << trace.error().chained();
  test::expect_golden_trace("langfuse_ui_download.trace.pretty.json", *trace);
  // Content joins input and output with a line feed, hence the "\n" inside both model entries. The
  // total is 202 + 256 = 458: usage recorded on the agent and generation that roll up these calls
  // must not be added again.
  EXPECT_EQ(step_summary(*trace),
            "model:[{\"content\":\"Weather in Oslo, then say bye to Ada?\",\"role\":\"user\"}]\n"
            "{\"toolCalls\":[{\"name\":\"get_weather\"},{\"name\":\"say_bye\"}]}:202 "
            "tool:get_weather:0 tool:tool.say_bye:0 "
            "model:[{\"content\":\"Cloudy, 12 C\",\"role\":\"tool\"}]\nCloudy, 12 C. Bye, Ada!:256 "
            "total:458");
  EXPECT_EQ(trace->agent_name, "Weather Agent");
  EXPECT_EQ(trace->trace_id, "7f3a9c2e5b1d4e8f9a0b1c2d3e4f5a6b");
  // Index 2 is tool.say_bye, the third entry of the summary above.
  EXPECT_EQ(trace->steps[2].tool_success, false);
  EXPECT_EQ(trace->steps[2].tool_error, "no such user");
}

// Usage is counted once, at the lowest observations that carry it. An outer generation with 9
// tokens over an inner one with 4 gives 4, not 13, also when a span lies between them. A tool with
// 30 over a generation with 20 keeps its step at 0 tokens and the total at 20. A chain with 7 over
// a tool without usage has nothing below to stand for it, so its 7 goes into the total though the
// chain gives no step.
TEST(Langfuse, StepsFromTheObservationTree) {
  struct Case {
    const char* name;
    std::string observations;  // the members of an "observations" list
    std::string steps;         // step_summary
  };
  // A bare member without enclosing braces, to be spliced into an observation. The same attributes
  // make a childless span a tool call and leave a span with children as structure.
  const std::string tool_attributes = R"("metadata":{"attributes":{"gen_ai.tool.name":"t"}})";
  // Besides the usage rule, the table fixes which records belong together. Names ending in start,
  // success or finish with the same number, prefix and type are one call: the record with usage
  // wins, else the start record, wherever it stands in the list. "chat.begin-1" given twice stays
  // two steps, because "begin" is no such ending. Observations that name each other as parent must
  // neither hang the reader nor hide the generation below them.
  const Case cases[] = {
      {"leaf generation", R"({"type":"GENERATION","name":"g","usageDetails":{"total":5}})",
       "model:g:5 total:5"},
      {"generation over a generation is a roll-up",
       R"({"id":"o","type":"GENERATION","name":"outer","usageDetails":{"total":9}},)"
       R"({"id":"i","parentObservationId":"o","type":"GENERATION","name":"inner","usageDetails":{"total":4}})",
       "model:inner:4 total:4"},
      {"roll-up of a generation further down",
       R"({"id":"o","type":"GENERATION","name":"outer","usageDetails":{"total":9}},)"
       R"({"id":"s","parentObservationId":"o","type":"SPAN","name":"s"},)"
       R"({"id":"i","parentObservationId":"s","type":"generation","name":"inner","usageDetails":{"total":4}})",
       "model:inner:4 total:4"},
      {"generation over a tool is a model call",
       R"({"id":"g","type":"GENERATION","name":"g","usageDetails":{"total":3}},)"
       R"({"id":"t","parentObservationId":"g","type":"TOOL","name":"t"})",
       "model:g:3 tool:t:0 total:3"},
      {"agent usage over carrying generations is not counted",
       R"({"id":"a","type":"AGENT","name":"a","usageDetails":{"total":666}},)"
       R"({"id":"g1","parentObservationId":"a","type":"GENERATION","name":"g1","usageDetails":{"total":666}},)"
       R"({"id":"g2","parentObservationId":"a","type":"GENERATION","name":"g2","usageDetails":{"total":95}})",
       "model:g1:666 model:g2:95 total:761"},
      {"structure usage with nothing carrying usage below counts",
       R"({"id":"a","type":"CHAIN","name":"a","usageDetails":{"total":7}},)"
       R"({"id":"t","parentObservationId":"a","type":"TOOL","name":"t"})",
       "tool:t:0 total:7"},
      {"tool with usage below counts only that",
       R"({"id":"t","type":"TOOL","name":"t","usageDetails":{"total":30}},)"
       R"({"id":"g","parentObservationId":"t","type":"GENERATION","name":"g","usageDetails":{"total":20}})",
       "tool:t:0 model:g:20 total:20"},
      {"tool, retriever and lower-case types",
       R"({"type":"TOOL","name":"a"},{"type":"RETRIEVER","name":"b"},{"type":"tool","name":"c"},)"
       R"({"type":"llm","name":"d"},{"type":"Chat","name":"e"},{"type":"completion","name":"f"})",
       "tool:a:0 tool:b:0 tool:c:0 model:d:0 model:e:0 model:f:0 total:0"},
      {"span recording a tool call: GenAI tool name",
       R"({"type":"SPAN","name":"s",)" + tool_attributes + "}", "tool:s:0 total:0"},
      {"span recording a tool call: execute_tool in a metadata text",
       R"({"type":"SPAN","name":"s","metadata":"{\"attributes\":{\"gen_ai.operation.name\":\"execute_tool\"}}"})",
       "tool:s:0 total:0"},
      {"span recording a tool call: OpenInference kind on the metadata",
       R"({"type":"SPAN","name":"s","metadata":{"openinference.span.kind":"TOOL"}})",
       "tool:s:0 total:0"},
      {"span recording a tool call: LangGraph tool run",
       R"({"type":"SPAN","name":"s","metadata":{"langgraph_node":"tools","tags":["seq:step:1"]}})",
       "tool:s:0 total:0"},
      {"span with children is structure though it records a tool",
       R"({"id":"p","type":"SPAN","name":"p",)" + tool_attributes +
           R"(},)"
           R"({"parentObservationId":"p","type":"SPAN","name":"c",)" +
           tool_attributes + "}",
       "tool:c:0 total:0"},
      {"child linked by the snake-case parent key",
       R"({"id":"p","type":"GENERATION","name":"p"},)"
       R"({"parent_observation_id":"p","type":"GENERATION","name":"c"})",
       "model:c:0 total:0"},
      // BeeAI records one call as start, success and finish events.
      {"one call's event records give one step, the one with usage",
       R"({"type":"GENERATION","name":"chat.finish-3"},)"
       R"({"type":"GENERATION","name":"chat.start-3","usageDetails":{"input":7,"total":7}},)"
       R"({"type":"GENERATION","name":"chat.success-3"})",
       "model:chat.start-3:7 total:7"},
      {"without usage, the start record",
       R"({"type":"SPAN","name":"tool.search.finish-2",)" + tool_attributes +
           R"(},)"
           R"({"type":"SPAN","name":"tool.search.start-2",)" +
           tool_attributes +
           R"(},)"
           R"({"type":"SPAN","name":"tool.search.success-2",)" +
           tool_attributes + "}",
       "tool:tool.search.start-2:0 total:0"},
      {"calls of other numbers, names or types stay apart",
       R"({"type":"GENERATION","name":"chat.start-1"},{"type":"GENERATION","name":"chat.start-2"},)"
       R"({"type":"GENERATION","name":"chat2.start-1"},{"type":"TOOL","name":"chat.start-1"},)"
       R"({"type":"GENERATION","name":"chat.begin-1"},{"type":"GENERATION","name":"chat.begin-1"})",
       "model:chat.start-1:0 model:chat.start-2:0 model:chat2.start-1:0 tool:chat.start-1:0 "
       "model:chat.begin-1:0 model:chat.begin-1:0 total:0"},
      {"observations naming each other as parent",
       R"({"id":"x","parentObservationId":"y","type":"SPAN","name":"x"},)"
       R"({"id":"y","parentObservationId":"x","type":"SPAN","name":"y"},)"
       R"({"parentObservationId":"x","type":"GENERATION","name":"g","usageDetails":{"total":2}})",
       "model:g:2 total:2"},
  };
  for (const auto& c : cases) {
    // The fragments are joined into an "observations" list, so a case may hold several objects
    // separated by commas, and parent links resolve among them.
    Trace trace = langfuse_read_ok(R"({"observations":[)" + c.observations + "]}");
    EXPECT_EQ(step_summary(trace), c.steps) << c.name;
  }
}

// Spans and other observations that are framework structure give no step:
// one beside a model call shows which.
TEST(Langfuse, StructureGivesNoStep) {
  // Several entries are near misses of the tool spans accepted in StepsFromTheObservationTree: a
  // tool name that is a number, an operation other than execute_tool, a LangGraph tools node
  // tagged as hidden, a node not called "tools". The last entry has a model but no type, and a
  // model alone does not make a call.
  const std::string structure[] = {
      R"({"type":"SPAN","name":"s"})",
      R"({"type":"SPAN","name":"s","metadata":"not json"})",
      R"({"type":"SPAN","name":"s","metadata":{"attributes":{"gen_ai.tool.name":5}}})",
      R"({"type":"SPAN","name":"s","metadata":{"attributes":{"gen_ai.operation.name":"chat"}}})",
      R"({"type":"SPAN","name":"s","metadata":{"langgraph_node":"tools","tags":["langsmith:hidden"]}})",
      R"({"type":"SPAN","name":"s","metadata":{"langgraph_node":"model_request"}})",
      R"({"type":"EVENT","name":"s"})",
      R"({"type":"AGENT","name":"s"})",
      R"({"type":"CHAIN","name":"s"})",
      R"({"type":"EMBEDDING","name":"s"})",
      R"({"name":"s","model":"m"})",
  };
  for (const auto& observation : structure) {
    // The generation beside each structure observation is needed because an export without any
    // call is refused, so structure on its own would give an error instead of an empty trace.
    Trace trace = langfuse_read_ok(R"({"observations":[{"type":"GENERATION","name":"g"},)" +
                                   observation + "]}");
    EXPECT_EQ(step_summary(trace), "model:g:0 total:0") << observation;
  }
}

TEST(Langfuse, Failures) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  // Two refusals are kept apart: this one when nothing was collected, the next when observations
  // were collected but none gives a step. A single object without a "type" is not taken as an
  // observation, so a lone LangSmith run lands here, while a list of two runs is counted as "2
  // observations (2 without a type)".
  const std::string none = "Langfuse export contains no observations";
  const std::string no_calls = "Langfuse export has no model or tool calls: ";
  // Closes the second message, after the count and the types in brackets. Types are listed by
  // name, neither by count nor by first appearance: a SPAN, an AGENT, a SPAN and an untyped object
  // give "1 AGENT, 2 SPAN, 1 without a type".
  const std::string expected =
      ", none a GENERATION, a TOOL or a childless SPAN recording a tool call";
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
      {"empty list response",
       R"({"data":[],"meta":{"page":1,"limit":50,"totalItems":0,"totalPages":0}})", none},
      {"list of plain values", R"([1,"s",null])", none},
      {"scalar", "5", none},
      {"object without a type", "{}", none},
      {"native trace", R"({"trace_id":"t","agent_name":"a","steps":[{"id":1,"type":"reasoning"}]})",
       none},
      {"LangSmith run", R"({"name":"r","run_type":"llm","child_runs":[]})", none},
      {"OTLP export", R"({"resourceSpans":[{"scopeSpans":[{"spans":[]}]}]})", none},
      {"structure only",
       R"({"observations":[{"type":"SPAN","id":"a"},{"type":"AGENT"},{"type":"SPAN"},{"name":"x"}]})",
       no_calls + "4 observations (1 AGENT, 2 SPAN, 1 without a type)" + expected},
      {"lone span", R"({"type":"SPAN"})", no_calls + "1 observation (1 SPAN)" + expected},
      {"list of runs", R"([{"name":"a","run_type":"chain"},{"name":"b","run_type":"llm"}])",
       no_calls + "2 observations (2 without a type)" + expected},
      {"many types",
       R"([{"type":"A"},{"type":"B"},{"type":"C"},{"type":"D"},{"type":"E"},{"type":"F"},{"type":"G"},{"type":"H"},{"type":"I"}])",
       no_calls + "9 observations (1 A, 1 B, 1 C, 1 D, 1 E, 1 F, 1 G, 1 H, ...)" + expected},
  };
  // An input that is wrongly accepted shows as "<ok>" against the expected message, so the
  // remaining cases still run.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(parse_langfuse_export(c.input)), c.message) << c.name;
}

// Fixes the default of each field when an observation gives nothing but its type.
TEST(Langfuse, LoneObservation) {
  Trace trace = langfuse_read_ok(R"({"type":"TOOL"})");
  ASSERT_EQ(trace.steps.size(), 1u);
  const TraceStep& s = trace.steps[0];
  EXPECT_EQ(s.step_type, StepType::ToolCall);
  // The fallback text differs by field: a space in the content, an underscore in the tool name.
  EXPECT_EQ(s.content, "langfuse observation");
  EXPECT_EQ(s.tool_name, "langfuse_observation");
  EXPECT_EQ(s.tokens, 0u);
  EXPECT_EQ(s.tool_success, true);
  EXPECT_EQ(trace.trace_id, "langfuse-trace");
  EXPECT_EQ(trace.agent_name, "langfuse-agent");
  EXPECT_EQ(trace.framework, "langfuse");
  // Comparing the whole object also shows that no "model" key is written when no model is found.
  EXPECT_EQ(trace.metadata, (JsonObject{{"source", "langfuse-export"}}));
}

TEST(Langfuse, Collection) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> contents;
  };
  // Precedence runs from top-level observations to traces, and the top-level list also wins over
  // the one inside "trace". An element whose "observations" is missing or null stands for itself,
  // which is how "whole" and "y" get in. A "data" list is read as a response page when "meta" is
  // an object; with a null "meta" the outer object is itself the observation.
  const Case cases[] = {
      {"observations before traces",
       R"({"observations":[{"type":"TOOL","name":"o"}],"traces":[{"type":"TOOL","name":"t"}]})",
       {"o"}},
      {"traces",
       R"({"traces":[{"observations":[{"type":"TOOL","name":"a"}]},{"type":"TOOL","name":"whole"},{"observations":[{"type":"TOOL","name":"c"}]}]})",
       {"a", "whole", "c"}},
      {"list with a null observations member",
       R"([{"type":"TOOL","name":"x"},{"observations":null,"type":"TOOL","name":"y"},{"observations":[{"type":"TOOL","name":"z1"},{"type":"TOOL","name":"z2"}]}])",
       {"x", "y", "z1", "z2"}},
      {"list of observations, plain values passed over",
       R"([{"type":"TOOL","name":"p"},5,{"type":"TOOL","name":"q"}])",
       {"p", "q"}},
      {"list response of observations",
       R"({"meta":{"cursor":"c2"},"data":[{"traceId":"t","type":"TOOL","name":"a"},{"traceId":"t","type":"EVENT","name":"b"}]})",
       {"a"}},
      {"list response of traces",
       R"({"data":[{"id":"t1","observations":[{"type":"TOOL","name":"a"},{"type":"TOOL","name":"b"}]},{"id":"t2","observations":[{"type":"TOOL","name":"c"}]}],"meta":{}})",
       {"a", "b", "c"}},
      {"data without a meta object",
       R"({"data":[{"type":"TOOL","name":"inner"}],"meta":null,"type":"TOOL","name":"whole"})",
       {"whole"}},
      {"observations of the trace object alone",
       R"({"trace":{"observations":[{"type":"TOOL","name":"in trace"}]}})",
       {"in trace"}},
      {"top-level observations before the trace object's",
       R"({"trace":{"observations":[{"type":"TOOL","name":"in trace"}]},"observations":[{"type":"TOOL","name":"top"}]})",
       {"top"}},
  };
  // No case here has a time, so the steps come out in collection order. The EVENT "b" is collected
  // too but gives no step.
  for (const auto& c : cases) EXPECT_EQ(contents(langfuse_read_ok(c.input)), c.contents) << c.name;
}

TEST(Langfuse, Ordering) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> contents;
  };
  // The key is the first time member that holds text: startTime 1 is skipped for createdAt "1",
  // and a timestamp of 5 leaves its observation keyless, hence first. Keys compare as text
  // whichever member they came from, so "2024" precedes "2024-01". Equal keys need a stable sort,
  // or "x" and "y" could swap.
  const Case cases[] = {
      {"keyless first, then by text",
       R"([{"type":"TOOL","name":"1","startTime":"b"},{"type":"TOOL","name":"2","startTime":"a"},{"type":"TOOL","name":"3","timestamp":5}])",
       {"3", "2", "1"}},
      {"non-text key passed over",
       R"([{"type":"TOOL","name":"late","startTime":"2"},{"type":"TOOL","name":"early","startTime":1,"createdAt":"1"}])",
       {"early", "late"}},
      {"keys of different members compare",
       R"([{"type":"TOOL","name":"s","start_time":"b"},{"type":"TOOL","name":"t","timestamp":"a"}])",
       {"t", "s"}},
      {"equal keys keep collection order",
       R"([{"name":"x","startTime":"k","type":"llm"},{"type":"TOOL","name":"y","createdAt":"k"}])",
       {"x", "y"}},
      {"proper prefix first",
       R"([{"type":"TOOL","name":"long","startTime":"2024-01"},{"type":"TOOL","name":"short","startTime":"2024"}])",
       {"short", "long"}},
  };
  for (const auto& c : cases) EXPECT_EQ(contents(langfuse_read_ok(c.input)), c.contents) << c.name;
}

TEST(Langfuse, StepFields) {
  Trace reasoning =
      langfuse_read_ok(R"({"type":"generation","input":{"b":1,"a":"x"},"level":"ERROR"})");
  const TraceStep& r = reasoning.steps[0];
  // The input keeps its structure here, while content and input_context hold it as compact JSON
  // with sorted keys.
  EXPECT_EQ(r.tool_params, JsonValue({{"a", "x"}, {"b", 1}}));
  EXPECT_FALSE(r.tool_name.has_value());
  // Success is a property of tool steps: a generation leaves it unset even at level ERROR.
  EXPECT_FALSE(r.tool_success.has_value());
  EXPECT_EQ(r.content, R"({"a":"x","b":1})");
  EXPECT_EQ(r.input_context, R"({"a":"x","b":1})");

  Trace texts = langfuse_read_ok(
      R"({"type":"TOOL","input":"q","prompt":"p","output":"o","completion":"","name":"n"})");
  // Input, prompt, output and completion are joined in that order. The empty completion is left
  // out, so there is no trailing line feed, and the name is not used once there is text.
  EXPECT_EQ(texts.steps[0].content, "q\np\no");
  EXPECT_EQ(texts.steps[0].output, "o");

  Trace null_input = langfuse_read_ok(
      R"({"type":"TOOL","input":null,"prompt":"p","output":[1,2.5],"completion":"c"})");
  const TraceStep& n = null_input.steps[0];
  EXPECT_FALSE(n.input_context.has_value());
  ASSERT_TRUE(n.tool_params.has_value());
  // A null input is kept as a parameter value of JSON null, which differs from having no
  // parameters, yet it gives no input context.
  EXPECT_TRUE(n.tool_params->is_null());
  EXPECT_EQ(n.content, "p\n[1,2.5]\nc");
  EXPECT_EQ(n.output, "[1,2.5]");

  Trace empty_name = langfuse_read_ok(R"({"type":"TOOL","name":"","input":""})");
  // An empty name is still a name, so the defaults seen in LoneObservation do not replace it.
  EXPECT_EQ(empty_name.steps[0].content, "");
  EXPECT_EQ(empty_name.steps[0].tool_name, "");
  EXPECT_EQ(empty_name.steps[0].input_context, "");

  struct ErrorCase {
    std::string members;
    std::optional<std::string> tool_error;
    bool success;
  };
  // A statusMessage that is present hides "error" even when it is null or empty. Success depends
  // on the level alone, matched exactly: "ERROR" fails the step, "error" does not, and an error
  // text by itself leaves it successful.
  const ErrorCase errors[] = {
      {R"("statusMessage":null,"error":"e")", std::nullopt, true},
      {R"("error":"e")", "e", true},
      {R"("statusMessage":"","error":"e")", "", true},
      {R"("statusMessage":5)", std::nullopt, true},
      {R"("level":"ERROR")", std::nullopt, false},
      {R"("level":"error","statusMessage":"s")", "s", true},
  };
  for (const auto& c : errors) {
    Trace trace = langfuse_read_ok(R"({"type":"TOOL",)" + c.members + "}");
    EXPECT_EQ(trace.steps[0].tool_error, c.tool_error) << c.members;
    EXPECT_EQ(trace.steps[0].tool_success, c.success) << c.members;
  }
}

TEST(Langfuse, UsageCounts) {
  struct Case {
    std::string members;
    std::uint32_t tokens;
  };
  // A total that is a valid count wins; otherwise input and output are added, so a total of 1.5
  // with 3 and "4" gives 7. An input of 0 is a count and stops the search. Without a total,
  // usageDetails adds its valid members (5 + 2 + 3 = 10) but usage_details just input and output.
  // Sums must saturate: 18446744073709551615 + 1 would wrap to 0 in 64 bits, and 4294967295 is
  // expected.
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
      {R"("usage":null,"usageDetails":{"input":1200,"output":350,"cache_read_input_tokens":6144})",
       7694},
      {R"("usage":{"input":null,"output":null,"total":null,"unit":"TOKENS"},"usageDetails":{"input":3,"output":4})",
       7},
      {R"("usage":{"unit":"TOKENS"},"usage_details":{"input":3,"output":4})", 7},
      {R"("usage":{"input":0,"output":null},"usageDetails":{"input":3})", 0},
      {R"("usage":null,"totalTokens":9)", 0},
      // Usage details without a total count every member that holds a count.
      {R"("usageDetails":{"input":"5","output":2,"output_reasoning_tokens":3,"unit":"TOKENS","x":1.5,"y":-1})",
       10},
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
    // One generation alone has nothing below it, so its tokens come straight from its own members.
    Trace trace = langfuse_read_ok(R"({"type":"GENERATION",)" + c.members + "}");
    EXPECT_EQ(trace.steps[0].tokens, c.tokens) << c.members;
  }
  Trace two = langfuse_read_ok(
      R"([{"type":"GENERATION","totalTokens":4294967295},{"type":"GENERATION","totalTokens":4294967295}])");
  // The trace total saturates like a step's count; 32-bit addition would wrap to 4294967294.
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
  // Identity and model follow different orders. Trace id and agent name come from the earliest
  // observation by time, even a span that gives no step, while the model comes from the first in
  // collection order: "first" goes with "m2". Members of the export or its trace object come
  // before those of observations. A number is passed over, so id 7 yields to traceId "tx", but an
  // empty text is taken and ends the search.
  const Case cases[] = {
      {"root id not text",
       R"({"id":7,"traceId":"tx","sessionId":"s","observations":[{"type":"TOOL"}]})", "tx", "s",
       std::nullopt},
      {"from the earliest observations",
       R"([{"trace_id":"late","name":"n2","startTime":"2","type":"TOOL"},{"traceId":5,"trace_id":"early","name":"n1","startTime":"1","type":"SPAN"}])",
       "early", "n1", std::nullopt},
      {"empty texts taken",
       R"({"id":"","userId":"","model":"","observations":[{"model":"m","type":"GENERATION"}]})", "",
       "", ""},
      {"model in collection order",
       R"([{"model":"m2","startTime":"2","name":"second","type":"GENERATION"},{"model":"m1","startTime":"1","name":"first","type":"GENERATION"}])",
       "langfuse-trace", "first", "m2"},
      // One application's runs keep one name, whatever their first call.
      {"the trace object's name and id",
       R"({"trace":{"id":"tr","name":"Insights Agent C#"},"observations":[{"traceId":"o","name":"chat gemini-2.5-flash","startTime":"1","type":"GENERATION"}]})",
       "tr", "Insights Agent C#", std::nullopt},
      {"trace object without a name",
       R"({"trace":{"name":5},"observations":[{"traceId":"o","name":"first","type":"GENERATION"}]})",
       "o", "first", std::nullopt},
  };
  for (const auto& c : cases) {
    Trace trace = langfuse_read_ok(c.input);
    EXPECT_EQ(trace.trace_id, c.trace_id) << c.name;
    EXPECT_EQ(trace.agent_name, c.agent_name) << c.name;
    // The key is absent when no model was found, so it is looked up without inserting; the
    // optional then tells a missing model from an empty one.
    auto it = trace.metadata.find("model");
    std::optional<std::string> model;
    if (it != trace.metadata.end()) model = it->second.get<std::string>();
    EXPECT_EQ(model, c.model) << c.name;
  }
}

}  // namespace
}  // namespace kf
