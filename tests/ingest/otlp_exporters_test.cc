// Exports in the shapes real OpenTelemetry exporters and GenAI
// instrumentations write: every OTLP fixture gives the same traces as JSON
// and as its protobuf twin; the exporter fixtures read to golden traces; and
// the faults those shapes exposed stay mended (empty status messages,
// rolled-up agent spans, OpenInference spans, several traces in one export,
// JSON Lines of requests).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/json_writer.h"
#include "ingest/ingest_test_util.h"
#include "ingest/otlp_protobuf.h"
#include "ingest/otlp_reader.h"
#include "ingest/otlp_twin.h"
#include "ingest/parse_trace.h"
#include "platform/files.h"
#include "support/test_data.h"

namespace kf {
namespace {

using test::error_of;
using test::ingest_fixture;

// Every OTLP export fixture (not the golden traces beside them).
std::vector<std::string> otlp_fixtures() {
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(test::test_data_path("ingest/otlp"))) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".pretty.json")) continue;
    if (name.ends_with(".json") || name.ends_with(".jsonl")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Trace read_fixture(const std::string& name) {
  auto trace = parse_trace(ingest_fixture("otlp/" + name), TraceFormat::Auto);
  EXPECT_TRUE(trace) << name << ": " << error_of(trace);
  return trace ? std::move(*trace) : Trace{};
}

JsonValue record(const Trace& t) { return t.metadata.member_value("otlp").value(); }

TEST(OtlpExporters, JsonAndProtobufTwinsGiveEqualTraces) {
  const std::vector<std::string> names = otlp_fixtures();
  ASSERT_GE(names.size(), 6u);
  for (const std::string& name : names) {
    const std::string json = ingest_fixture("otlp/" + name);
    auto from_json = parse_otlp_json(json);
    auto from_protobuf = parse_otlp_protobuf(test::otlp_protobuf_twin(json));
    ASSERT_TRUE(from_json) << name << ": " << error_of(from_json);
    ASSERT_TRUE(from_protobuf) << name << ": " << error_of(from_protobuf);
    ASSERT_FALSE(from_json->empty()) << name;
    EXPECT_EQ(*from_json, *from_protobuf) << name;
  }
}

// The protobuf fuzz target's seeds of these fixtures are their twins; with
// KF_WRITE_GOLDEN set they are written anew.
TEST(OtlpExporters, ProtobufSeedsAreTheFixturesTwins) {
  const std::filesystem::path seeds = std::filesystem::path(test::test_data_path("")) / ".." /
                                      ".." / "fuzz" / "corpus" / "otlp_protobuf";
  for (const char* name : {"js_sdk_agent_run", "invoke_agent_rollup", "openinference_run",
                           "three_traces", "collector_file"}) {
    const std::string fixture =
        std::string(name) + (std::string_view(name) == "collector_file" ? ".jsonl" : ".json");
    const std::string twin = test::otlp_protobuf_twin(ingest_fixture("otlp/" + fixture));
    const std::string path = (seeds / (std::string(name) + ".pb")).string();
    if (std::getenv("KF_WRITE_GOLDEN") != nullptr) {
      ASSERT_TRUE(platform::write_file_atomic(path, twin)) << path;
      continue;
    }
    auto seed = platform::read_file(path);
    ASSERT_TRUE(seed) << path;
    EXPECT_TRUE(*seed == twin) << path << " is not the twin of " << fixture;
  }
}

TEST(OtlpExporters, FixturesReadToGoldenTraces) {
  for (const char* name :
       {"js_sdk_agent_run", "invoke_agent_rollup", "openinference_run", "three_traces"}) {
    test::expect_golden_trace(std::string("otlp/") + name + ".trace.pretty.json",
                              read_fixture(std::string(name) + ".json"));
  }
  test::expect_golden_trace("otlp/collector_file.trace.pretty.json",
                            read_fixture("collector_file.jsonl"));
}

// The JS SDK writes a status without a message for every span; its protobuf
// form carries the empty message. Neither makes a tool call fail, and the
// agent root's usage is not counted on top of its model calls.
TEST(OtlpExporters, AgentRunCountsEachCallOnceAndOnlyTheFailedToolFails) {
  const std::string json = ingest_fixture("otlp/js_sdk_agent_run.json");
  auto protobuf = parse_otlp_protobuf(test::otlp_protobuf_twin(json));
  ASSERT_TRUE(protobuf && protobuf->size() == 1);
  for (const Trace& t : {read_fixture("js_sdk_agent_run.json"), protobuf->front()}) {
    ASSERT_EQ(t.steps.size(), 6u);
    EXPECT_EQ(t.total_tokens, 340u + 370u + 440u);
    std::vector<std::string> tools;
    for (const TraceStep& s : t.steps) {
      EXPECT_EQ(s.agent_id, std::optional<std::string>("trip-planner")) << s.id;
      if (s.step_type != StepType::ToolCall) {
        EXPECT_FALSE(s.tool_error) << s.id;
        continue;
      }
      tools.push_back(std::string(s.tool_params->compact()) +
                      (*s.tool_success ? " ok" : " failed") +
                      (s.tool_error ? ": " + *s.tool_error : ""));
    }
    EXPECT_EQ(tools, (std::vector<std::string>{
                         R"({"city":"Paris"} ok)", R"({"city":"Paris"} ok)",
                         R"({"city":"Rome"} failed: weather service returned 503)"}));
    // The tool's response reaches the next model call's input.
    EXPECT_NE(t.steps[3].input_context->find(R"({"city":"Paris","sky":"cloudy","temp_c":18})"),
              std::string::npos);
    const JsonValue r = record(t);
    const JsonValue& root = r["spans"][0];
    EXPECT_EQ(root["span_id"], "051581bf3cb55c13");
    EXPECT_EQ(root["step_id"], nullptr);
    EXPECT_EQ(json::to_compact_text(root["issues"]), R"(["agent_span_rolled_up"])");
    EXPECT_EQ(root["token_usage"]["total_tokens"], 1150);
  }
}

TEST(OtlpExporters, RolledUpRootCountsTheRunOnce) {
  const Trace t = read_fixture("invoke_agent_rollup.json");
  ASSERT_EQ(t.steps.size(), 2u);
  EXPECT_EQ(t.total_tokens, 150u);
  for (const TraceStep& s : t.steps) EXPECT_EQ(s.agent_id, std::optional<std::string>("triage"));
  EXPECT_EQ(record(t)["degraded"], false);
}

TEST(OtlpExporters, OpenInferenceRunGivesStepsFromItsOwnKeys) {
  const Trace t = read_fixture("openinference_run.json");
  std::vector<std::string> kinds;
  for (const TraceStep& s : t.steps) kinds.emplace_back(as_str(s.step_type));
  EXPECT_EQ(kinds, (std::vector<std::string>{"reasoning", "tool_call", "reasoning", "reasoning"}));
  EXPECT_EQ(t.total_tokens, 138u + 182u + 225u);
  EXPECT_EQ(t.steps[0].input_context,
            std::optional<std::string>(
                "You are a travel assistant. Plan a morning of museums in Lisbon."));
  EXPECT_FALSE(t.steps[0].output);  // the first call only calls the tool
  const TraceStep& tool = t.steps[1];
  EXPECT_EQ(tool.tool_name, std::optional<std::string>("search_places"));
  EXPECT_EQ(tool.tool_params->compact(), R"({"query":"Lisbon museums"})");
  EXPECT_FALSE(tool.input_context);  // its input is the arguments, not a second text
  EXPECT_EQ(tool.output, std::optional<std::string>("MAAT Gulbenkian Museum"));
  EXPECT_EQ(t.steps[3].output, std::optional<std::string>("Start at MAAT, then the Gulbenkian."));
  EXPECT_EQ(t.metadata.member_value("model"), JsonValue("gpt-4o"));
  // Only the tool span lacks token counts, which tools carry none of: the
  // record is clean, and the coverage is over the model calls.
  EXPECT_EQ(json::to_compact_text(record(t)["issues"]), "[]");
  EXPECT_EQ(record(t)["enforcement_eligible"], true);
  EXPECT_EQ(json::to_compact_text(record(t)["provider_token_coverage"]), "1.0");
  EXPECT_EQ(record(t)["estimate_status"], "provider_reported");
  // The same through the name the users of these exports give.
  EXPECT_EQ(*parse_trace(ingest_fixture("otlp/openinference_run.json"), TraceFormat::Phoenix), t);
}

TEST(OtlpExporters, SeveralTracesWarnWithTheCountOfKeptSpans) {
  const std::string text = ingest_fixture("otlp/three_traces.json");
  auto batch = parse_otlp_json(text);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 3u);
  auto read = read_otel_trace(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->trace.steps.size(), 2u);
  EXPECT_EQ(read->warning,
            std::optional<std::string>(
                "WARNING: export contained spans from multiple OTEL traces; only the most-common "
                "traceId was kept (kept 2 of 4 spans)"));
  auto parsed = parse_trace_with_warnings(text, TraceFormat::Auto);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->warnings, std::vector<std::string>{*read->warning});
  EXPECT_EQ(parsed->trace, read->trace);
  // One trace: no warning.
  auto single =
      parse_trace_with_warnings(ingest_fixture("otlp/js_sdk_agent_run.json"), TraceFormat::Otel);
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->warnings.empty());
}

TEST(OtlpExporters, JsonLinesOfRequests) {
  const std::string lines = ingest_fixture("otlp/collector_file.jsonl");
  ASSERT_EQ(detect_trace_format(lines), TraceFormat::Otel);
  const Trace t = read_fixture("collector_file.jsonl");
  ASSERT_EQ(t.steps.size(), 3u);
  EXPECT_EQ(t.steps[1].tool_name, std::optional<std::string>("get_balance"));
  auto batch = parse_otlp_json(lines);
  ASSERT_TRUE(batch && batch->size() == 1);
  EXPECT_EQ(batch->front(), t);

  const std::string first = lines.substr(0, lines.find('\n') + 1);
  const struct {
    const char* name;
    std::string text;
    std::string error;  // "<ok>", or the chained error
  } cases[] = {
      {"blank lines between", first + "\n  \r\n" + first, "<ok>"},
      {"snake-case keys on a later line", first + R"({"resource_spans":[]})", "<ok>"},
      {"a line that does not read", first + "\n" + first + "{\"resourceSpans\":[",
       "Failed to parse OTEL JSON: line 4 of the JSON Lines export: EOF while parsing a list at "
       "line 1 column 18"},
      {"a line that is not a request", first + R"({"traceId":"x"})",
       "Failed to parse OTEL JSON: line 2 of the JSON Lines export: not an OTLP export request "
       "(an object with \"resourceSpans\")"},
      {"a later line of the wrong shape", first + R"({"resourceSpans":{}})",
       "Failed to parse OTEL JSON: line 2 of the JSON Lines export: invalid type: map, expected a "
       "sequence at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto read = parse_otel_trace(c.text);
    EXPECT_EQ(error_of(read), c.error) << c.name;
    EXPECT_EQ(error_of(parse_trace(c.text, TraceFormat::Auto)), c.error) << c.name;
  }
  // A first line that is not a request leaves the whole-document error.
  auto not_lines = parse_otel_trace("{\"x\":1}\n" + first);
  EXPECT_EQ(error_of(not_lines),
            "Failed to parse OTEL JSON: trailing characters at line 2 column 1");
}

// The runs of real producers, in their shapes, read as their users count
// them: model calls and tool calls are steps; wrappers, a call traced twice
// and roll-ups are not.
TEST(OtlpExporters, ProducerRunsGiveTheStepsTheirUsersCount) {
  const struct {
    const char* fixture;
    std::vector<std::string> steps;  // "kind name-or-input"
    std::uint32_t tokens;
    std::vector<std::string> rolled_up;  // span ids and their issue
  } cases[] = {
      // The Vercel AI SDK: ai.generateText wraps its provider calls; its
      // tool spans carry only "ai.toolCall." keys.
      {"vercel_generate_text.json",
       {"reasoning Is Oslo colder than Bergen?", "tool_call getWeather", "tool_call getWeather",
        "reasoning Is Oslo colder than Bergen?"},
       388,
       {"a000000000000001 model_span_rolled_up"}},
      // LangChain's and OpenAI's instrumentations both on: each call is
      // traced twice, the client's span hung under the root.
      {"double_instrumented.jsonl",
       {"reasoning find the report", "tool_call search", "reasoning summarise"},
       134,
       {"0100000000000011 model_span_rolled_up", "0100000000000022 model_span_rolled_up"}},
      // OpenLLMetry: its tool span names its kind and entity, its workflow
      // and agent spans are structure over the calls.
      {"openllmetry_tool_loop.json",
       {"reasoning Weather in Paris?", "tool_call get_weather", "reasoning Weather in Paris?"},
       170,
       {"c000000000000001 agent_span_rolled_up", "c000000000000002 agent_span_rolled_up"}},
      // The Langfuse SDK's exporter: observation types and usage details,
      // no "gen_ai." key; its plain span is structure.
      {"langfuse_sdk_agent.json",
       {"reasoning Is it raining in Oslo?", "tool_call lookup_rain", "reasoning "},
       138,
       {"d000000000000001 agent_span_rolled_up"}},
      // LangChain's and OpenAI's instrumentations both on, their spans of one
      // call side by side under the agent span: nested or overlapping in
      // time, with the same usage, they are one call (the client's); two
      // calls of one scope, or of different usage, stay two.
      {"sibling_instrumentations.json",
       {"reasoning weather in Paris", "tool_call get_weather", "reasoning and in Rome",
        "reasoning same scope one", "reasoning same scope two", "reasoning other usage",
        "reasoning other usage"},
       51 + 56 + 22 + 22 + 33 + 34,
       {"e000000000000001 agent_span_rolled_up", "e000000000000010 model_span_rolled_up",
        "e000000000000020 model_span_rolled_up"}},
      // A capture saved as a JSON array of requests, with a retriever.
      {"rag_request_array.json",
       {"tool_call VectorStoreRetriever", "reasoning q4 revenue?"},
       648,
       {}},
  };
  for (const auto& c : cases) {
    const Trace t = read_fixture(c.fixture);
    std::vector<std::string> steps;
    for (const TraceStep& s : t.steps) {
      steps.push_back(
          std::string(as_str(s.step_type)) + " " +
          (s.step_type == StepType::ToolCall ? *s.tool_name : s.input_context.value_or("")));
    }
    EXPECT_EQ(steps, c.steps) << c.fixture;
    EXPECT_EQ(t.total_tokens, c.tokens) << c.fixture;
    std::vector<std::string> rolled;
    const JsonValue r = record(t);
    for (const JsonValue& e : r["spans"]) {
      for (const JsonValue& issue : e["issues"]) {
        if (issue.get<std::string>().ends_with("_rolled_up")) {
          rolled.push_back(e["span_id"].get<std::string>() + " " + issue.get<std::string>());
        }
      }
    }
    EXPECT_EQ(rolled, c.rolled_up) << c.fixture;
    // Tools report no usage: nothing is missing.
    EXPECT_EQ(record(t)["enforcement_eligible"], true) << c.fixture;
  }
  // The Vercel tool step's fields come from its own keys.
  const Trace vercel = read_fixture("vercel_generate_text.json");
  const TraceStep& tool = vercel.steps.at(1);
  EXPECT_EQ(tool.tool_params->compact(), R"({"city":"Oslo"})");
  EXPECT_EQ(tool.output, std::optional<std::string>(R"({"celsius":4,"city":"Oslo"})"));
  EXPECT_EQ(vercel.steps.at(3).output, std::optional<std::string>("Oslo is colder."));
  // So do OpenLLMetry's.
  const Trace openllmetry = read_fixture("openllmetry_tool_loop.json");
  const TraceStep& entity = openllmetry.steps.at(1);
  EXPECT_EQ(entity.tool_params->compact(), R"({"args":[],"kwargs":{"city":"Paris"}})");
  EXPECT_EQ(entity.output, std::optional<std::string>(R"({"city":"Paris","tempC":20})"));
  EXPECT_EQ(entity.tool_success, true);
  const Trace langfuse = read_fixture("langfuse_sdk_agent.json");
  EXPECT_EQ(langfuse.steps.at(1).tool_params->compact(), R"({"city":"Oslo"})");
  EXPECT_EQ(langfuse.steps.at(1).output, std::optional<std::string>(R"({"rain":true})"));
  EXPECT_EQ(langfuse.steps.at(1).input_context, std::nullopt) << "the input is the arguments";
  EXPECT_EQ(langfuse.steps.at(2).tokens, 78u);
  EXPECT_EQ(langfuse.metadata.at("model"), "mock-model");
}

TEST(OtlpExporters, ArrayOfRequestsReadsLikeJsonLines) {
  const std::string array = ingest_fixture("otlp/rag_request_array.json");
  auto values = json::Reader(array).read_any();
  ASSERT_TRUE(values);
  std::string lines;
  for (const JsonValue& request : *values) lines += json::to_compact_text(request) + "\n";
  auto from_array = parse_otlp_json(array);
  auto from_lines = parse_otlp_json(lines);
  ASSERT_TRUE(from_array) << error_of(from_array);
  ASSERT_TRUE(from_lines) << error_of(from_lines);
  EXPECT_EQ(*from_array, *from_lines);
  EXPECT_EQ(error_of(parse_otlp_json(R"([{"resourceSpans":[]},{"spans":[]}])")),
            "Failed to parse OTEL JSON: element 2 of the array of export requests: not an OTLP "
            "export request (an object with \"resourceSpans\")");
  EXPECT_EQ(error_of(parse_otlp_json(R"([{"resourceSpans":[]},{"resourceSpans":{}}])")),
            "Failed to parse OTEL JSON: element 2 of the array of export requests: invalid type: "
            "map, expected a sequence at line 1 column 17");
}

// Step order is start time, then end time, then document order: the JS SDK
// writes millisecond start times, so a tool and the next model call tie.
TEST(OtlpExporters, TiedStartTimesOrderByEndTime) {
  const auto one = [](const std::string& id, const std::string& op, const std::string& end) {
    return R"({"traceId":"ab","spanId":")" + id + R"(","name":")" + id +
           R"(","startTimeUnixNano":"1000","endTimeUnixNano":")" + end +
           R"(","attributes":[{"key":"gen_ai.operation.name","value":{"stringValue":")" + op +
           R"("}},{"key":"gen_ai.usage.total_tokens","value":{"intValue":"5"}}]})";
  };
  const std::string chat = one("chat", "chat", "3000");
  const std::string tool = one("tool", "execute_tool", "1500");
  const std::string same = one("same", "chat", "3000");
  for (const std::string& spans :
       {chat + "," + tool + "," + same, tool + "," + chat + "," + same}) {
    auto traces =
        parse_otlp_json(R"({"resourceSpans":[{"scopeSpans":[{"spans":[)" + spans + "]}]}]}");
    ASSERT_TRUE(traces) << error_of(traces);
    std::vector<std::string> order;
    for (const TraceStep& s : traces->at(0).steps) order.push_back(s.content);
    EXPECT_EQ(order, (std::vector<std::string>{"tool", "chat", "same"})) << spans;
  }
}

}  // namespace
}  // namespace kf
