// Span-to-step conversion: classification, tool fields, the input and output
// texts with indexed keys and events, content fallback, agent ids, and the
// normalisation record of the trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_writer.h"
#include "ingest/otlp_reader.h"
#include "ingest/otlp_trace_assembly.h"

namespace kf {
namespace {

// The value goes in as raw JSON, so callers pass a whole value object such as {"intValue":10};
// neither argument is escaped.
std::string attr(const std::string& key, const std::string& value) {
  return R"({"key":")" + key + R"(","value":)" + value + "}";
}
// The text lands between quotes unescaped, so a quote inside it has to arrive already escaped, as
// in {\"q\":1}.
std::string text_value(const std::string& s) { return R"({"stringValue":")" + s + "\"}"; }

// One span of trace "t" with the given attribute list and extra members.
std::string span_to_step_span(const std::string& id, const std::string& attrs,
                              const std::string& extra = "") {
  // The name is derived from the id, giving span-1 for id 1, which is what the cases for the
  // span-name fallback expect. The extra members follow the attribute list directly and so must
  // begin with a comma.
  return R"({"traceId":"t","spanId":")" + id + R"(","name":"span-)" + id + R"(","attributes":[)" +
         attrs + "]" + extra + "}";
}

// Puts all spans into one scope of one resource span and runs the full JSON path. Non-empty
// resource text must end with a comma, because the scopeSpans key follows it at once.
Trace convert(const std::vector<std::string>& spans, const std::string& resource = "") {
  std::string list;
  for (const auto& s : spans) list += (list.empty() ? "" : ",") + s;
  std::string doc =
      R"({"resourceSpans":[{)" + resource + R"("scopeSpans":[{"spans":[)" + list + "]}]}]}";
  auto traces = parse_otlp_json(doc);
  EXPECT_TRUE(traces) << doc << ": " << traces.error().chained();
  // A result other than exactly one trace gives an empty Trace, which later checks on the step
  // count catch.
  if (!traces || traces->size() != 1) return Trace{};
  return std::move(traces->front());
}

// Returns the record by value. Tests that keep it in a const reference rely on that reference
// extending the temporary's life.
JsonValue span_to_step_record(const Trace& t) { return t.metadata.member_value("otlp").value(); }

std::string issues(const JsonValue& list) { return json::to_compact_text(list); }

// A known total of 10 tokens, so sums over steps are easy to predict and no missing-usage issue
// joins the expected lists.
const std::string kTotal = attr("gen_ai.usage.total_tokens", R"({"intValue":10})");
const std::string kPrompt = attr("gen_ai.prompt", text_value("hello"));

// A key starting with gen_ai. makes the span a step. Of the operation names tried, tool and
// execute_tool give a tool call, and the match is exact, so Tool gives reasoning. The
// OpenInference kind counts when no such key exists.
TEST(OtlpSpanToStep, Classification) {
  struct Case {
    const char* name;
    std::string attrs;
    const char* type;  // "none" when no step is made
  };
  const Case cases[] = {
      {"chat", attr("gen_ai.operation.name", text_value("chat")), "reasoning"},
      {"execute_tool", attr("gen_ai.operation.name", text_value("execute_tool")), "tool_call"},
      {"tool", attr("gen_ai.operation.name", text_value("tool")), "tool_call"},
      {"embeddings", attr("gen_ai.operation.name", text_value("embeddings")), "reasoning"},
      {"Tool", attr("gen_ai.operation.name", text_value("Tool")), "reasoning"},
      {"operation as integer", attr("gen_ai.operation.name", R"({"intValue":1})"), "reasoning"},
      {"bare prefix", attr("gen_ai.", "{}"), "reasoning"},
      {"no gen_ai key",
       attr("llm.usage.total_tokens", R"({"intValue":3})") + "," +
           attr("db.system", text_value("pg")),
       "none"},
      {"OpenInference LLM", attr("openinference.span.kind", text_value("LLM")), "reasoning"},
      {"OpenInference TOOL", attr("openinference.span.kind", text_value("TOOL")), "tool_call"},
      {"OpenInference CHAIN", attr("openinference.span.kind", text_value("CHAIN")), "none"},
      {"OpenInference kind in other case", attr("openinference.span.kind", text_value("tool")),
       "none"},
      {"GenAI key beside an OpenInference kind",
       attr("openinference.span.kind", text_value("TOOL")) + "," +
           attr("gen_ai.system", text_value("openai")),
       "reasoning"},
  };
  for (const auto& c : cases) {
    const Trace t = convert({span_to_step_span("1", c.attrs)});
    const std::string got = t.steps.empty() ? "none" : std::string(as_str(t.steps[0].step_type));
    EXPECT_EQ(got, c.type) << c.name;
  }
}

// Spans that make no step still get entries in the record, and usage problems are noted on them:
// the text "x" is no number, so its key is reported as invalid and the total as missing too.
TEST(OtlpSpanToStep, NonGenAiSpansOnlyInTheRecord) {
  const Trace t =
      convert({span_to_step_span("1", attr("llm.usage.total_tokens", R"({"intValue":"x"})")),
               span_to_step_span("2", attr("db.system", text_value("pg")))});
  EXPECT_TRUE(t.steps.empty());
  EXPECT_EQ(t.total_tokens, 0u);
  const JsonValue& r = span_to_step_record(t);
  EXPECT_EQ(issues(r["issues"]), R"(["no_usable_genai_steps"])");
  EXPECT_EQ(r["degraded"], true);
  EXPECT_EQ(r["normalized_step_count"], 0);
  EXPECT_EQ(r["estimate_status"], "missing");
  // Compared as text so that 0.0 and 0 are told apart; with no steps the coverage is zero.
  EXPECT_EQ(json::to_compact_text(r["content_coverage"]), "0.0");
  const JsonValue& entry = r["spans"][0];
  EXPECT_EQ(entry["normalization_status"], "ignored_non_genai_span");
  EXPECT_EQ(entry["content_status"], "not_applicable");
  EXPECT_TRUE(entry["step_id"].is_null());
  EXPECT_EQ(issues(entry["issues"]),
            R"(["invalid_total_tokens:llm.usage.total_tokens","missing_total_token_usage"])");
}

TEST(OtlpSpanToStep, ToolFields) {
  const std::string tool = attr("gen_ai.operation.name", text_value("execute_tool"));
  struct Case {
    const char* name;
    std::string attrs;
    std::string extra;
    const char* tool_name;
    const char* params;  // compact, or "<absent>"
    bool success;
    const char* content;
  };
  // An integer under gen_ai.tool.name ends the search: the span name is used, not the text under
  // gen_ai.tool.call.name. Arguments are parsed as JSON when they can be, so the text {"q":1}
  // becomes an object. Other text becomes a JSON string with its spaces, while the step's content
  // takes the trimmed form, as in "hello plain".
  const Case cases[] = {
      {"integer tool name falls back to the span name",
       tool + "," + attr("gen_ai.tool.name", R"({"intValue":1})") + "," +
           attr("gen_ai.tool.call.name", text_value("other")),
       "", "span-1", "<absent>", true, "span-1"},
      {"call name", tool + "," + attr("gen_ai.tool.call.name", text_value("search")), "", "search",
       "<absent>", true, "span-1"},
      {"arguments holding an object",
       tool + "," + attr("gen_ai.tool.call.arguments", text_value(R"({\"q\":1})")) + "," + kTotal,
       "", "span-1", R"({"q":1})", true, R"({"q":1})"},
      {"arguments that are not JSON",
       tool + "," + kPrompt + "," + attr("gen_ai.tool.arguments", text_value("  plain  ")), "",
       "span-1", R"("  plain  ")", true, "hello plain"},
      {"error status", tool + "," + kTotal, R"(,"status":{"code":2,"message":"boom"})", "span-1",
       "<absent>", false, "span-1"},
      {"error text status", tool, R"(,"status":{"code":"STATUS_CODE_ERROR"})", "span-1", "<absent>",
       false, "span-1"},
      {"status without code", tool, R"(,"status":{"message":"m"})", "span-1", "<absent>", true,
       "span-1"},
  };
  for (const auto& c : cases) {
    const Trace t = convert({span_to_step_span("1", c.attrs, c.extra)});
    ASSERT_EQ(t.steps.size(), 1u) << c.name;
    const TraceStep& s = t.steps[0];
    EXPECT_EQ(s.tool_name, std::optional<std::string>(c.tool_name)) << c.name;
    // Absent parameters print as <absent>, which no JSON text can equal, so absence is not
    // confused with a null or a string.
    EXPECT_EQ(s.tool_params ? s.tool_params->compact() : std::string_view("<absent>"), c.params)
        << c.name;
    // Tool steps in this table always have a success value: code 2 or STATUS_CODE_ERROR makes it
    // false, and a status without a code leaves it true.
    EXPECT_EQ(s.tool_success, std::optional<bool>(c.success)) << c.name;
    EXPECT_EQ(s.content, c.content) << c.name;
  }
}

// The span has a prompt but no tool operation, so it becomes a reasoning step; its status message
// is still copied to tool_error.
TEST(OtlpSpanToStep, StatusMessageOnEveryStep) {
  const Trace t =
      convert({span_to_step_span("1", kPrompt, R"(,"status":{"code":2,"message":"boom"})")});
  ASSERT_EQ(t.steps.size(), 1u);
  // Asks whether the optional is empty, since this step is no tool call and has no success value.
  // An optional holding false would fail here.
  EXPECT_FALSE(t.steps[0].tool_success);
  EXPECT_EQ(t.steps[0].tool_error, std::optional<std::string>("boom"));
}

// The empty message, which the protobuf form writes for every status, is no
// message: it neither makes nor names a failure.
TEST(OtlpSpanToStep, EmptyStatusMessageIsNoMessage) {
  const std::string tool = attr("gen_ai.operation.name", text_value("execute_tool"));
  // In these rows the code decides failure and the message only supplies its text. With code 2 and
  // an empty message the step fails without an error text, whereas a single space is kept as it
  // stands.
  const struct {
    const char* status;
    bool success;
    const char* error;  // "<absent>" when none
  } cases[] = {
      {R"({"code":0,"message":""})", true, "<absent>"},
      {R"({"code":1,"message":""})", true, "<absent>"},
      {R"({"code":2,"message":""})", false, "<absent>"},
      {R"({"code":2,"message":" "})", false, " "},
      {R"({"code":0})", true, "<absent>"},
  };
  for (const auto& c : cases) {
    const Trace t =
        convert({span_to_step_span("1", tool, std::string(R"(,"status":)") + c.status)});
    ASSERT_EQ(t.steps.size(), 1u) << c.status;
    EXPECT_EQ(t.steps[0].tool_success, std::optional<bool>(c.success)) << c.status;
    EXPECT_EQ(t.steps[0].tool_error.value_or("<absent>"), c.error) << c.status;
  }
}

// Agent spans are rolled up into their runs when a GenAI span lies below
// them; the run's steps take the agent's name unless they name their own.
TEST(OtlpSpanToStep, RolledUpAgentSpans) {
  const auto op = [](const char* name) { return attr("gen_ai.operation.name", text_value(name)); };
  // An empty parent leaves parentSpanId out and a null name leaves the agent name out. Each agent
  // span reports 10 tokens, so a rolled-up span that was still counted would show up in the total.
  const auto agent = [&](const char* id, const char* parent, const char* name, const char* o) {
    std::string attrs = op(o) + "," + kTotal;
    if (name != nullptr) attrs += "," + attr("gen_ai.agent.name", text_value(name));
    return span_to_step_span(id, attrs,
                             parent[0] ? std::string(R"(,"parentSpanId":")") + parent + "\"" : "");
  };
  const auto child = [&](const char* id, const char* parent, std::string attrs) {
    return span_to_step_span(id, attrs, std::string(R"(,"parentSpanId":")") + parent + "\"");
  };
  const std::string chat = op("chat") + "," + kTotal + "," + kPrompt;
  const std::string http = attr("http.method", text_value("GET"));
  // In the nested case, c lies below worker, itself below boss, so c takes the nearer name while
  // d, directly under boss, takes boss. A nameless agent is skipped and the search goes on upward.
  // Plain spans in between do not break the link. In the cycle each agent has the other below it,
  // so both are rolled up and no step is left; a span naming itself as parent stays a step.
  const struct {
    const char* name;
    std::vector<std::string> spans;
    const char* steps;      // "{span id}:{agent id}" per step
    const char* rolled_up;  // the span ids whose entry has the issue
  } cases[] = {
      {"invoke_agent over a model call",
       {agent("a", "", "planner", "invoke_agent"), child("c", "a", chat)},
       "c:planner",
       "a"},
      {"create_agent over a model call",
       {agent("a", "", "maker", "create_agent"), child("c", "a", chat)},
       "c:maker",
       "a"},
      {"agent over plain spans only stays a step",
       {agent("a", "", "planner", "invoke_agent"), child("h", "a", http)},
       "a:planner",
       ""},
      {"model call below a plain span",
       {agent("a", "", "planner", "invoke_agent"), child("h", "a", http), child("c", "h", chat)},
       "c:planner",
       "a"},
      {"nested agents: the nearest names the run",
       {agent("a", "", "boss", "invoke_agent"), agent("b", "a", "worker", "invoke_agent"),
        child("c", "b", chat), child("d", "a", chat)},
       "c:worker d:boss",
       "a b"},
      {"nested agent without a name",
       {agent("a", "", "boss", "invoke_agent"), agent("b", "a", nullptr, "invoke_agent"),
        child("c", "b", chat)},
       "c:boss",
       "a b"},
      {"a step's own agent name wins",
       {agent("a", "", "planner", "invoke_agent"),
        child("c", "a", chat + "," + attr("gen_ai.agent.name", text_value("solo")))},
       "c:solo",
       "a"},
      {"unknown parent",
       {agent("a", "", "planner", "invoke_agent"), child("c", "zz", chat)},
       "a:planner c:-",
       ""},
      {"parent cycle ends",
       {agent("a", "b", "x", "invoke_agent"), agent("b", "a", "y", "invoke_agent")},
       "",
       "a b"},
      {"own parent", {agent("a", "a", "x", "invoke_agent")}, "a:x", ""},
  };
  for (const auto& c : cases) {
    const Trace t = convert(c.spans);
    std::string steps;
    const JsonValue r = span_to_step_record(t);
    std::string rolled;
    for (const JsonValue& e : r["spans"]) {
      const std::string id = e["span_id"].get<std::string>();
      if (e["step_id"].is_number()) {
        // Step ids count from 1 while the vector counts from 0, hence the subtraction.
        const TraceStep& s = t.steps[e["step_id"].get<std::size_t>() - 1];
        steps += (steps.empty() ? "" : " ") + id + ":" + s.agent_id.value_or("-");
      }
      if (json::to_compact_text(e["issues"]).find("agent_span_rolled_up") != std::string::npos) {
        rolled += (rolled.empty() ? "" : " ") + id;
        EXPECT_TRUE(e["step_id"].is_null()) << c.name;
      }
    }
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(rolled, c.rolled_up) << c.name;
    // A rolled-up span's usage is not counted; its run's is.
    EXPECT_EQ(t.total_tokens, 10u * t.steps.size()) << c.name;
  }
}

TEST(OtlpSpanToStep, OpenInferenceKeysGiveWayToGenAiKeys) {
  const std::string llm = attr("openinference.span.kind", text_value("LLM"));
  // Without a total, prompt and completion counts are added: 7, written as text, and 3 make 10. A
  // GenAI total of 5 is taken over the other total of 99. Message 2 comes before message 10
  // because the index is compared as a number, and once messages exist input.value is left out.
  const struct {
    const char* name;
    std::string attrs;
    unsigned tokens;
    const char* input;  // "<absent>" when none
  } cases[] = {
      {"OpenInference counts",
       llm + "," + attr("llm.token_count.prompt", R"({"intValue":"7"})") + "," +
           attr("llm.token_count.completion", R"({"intValue":3})"),
       10, "<absent>"},
      {"GenAI total wins",
       llm + "," + attr("gen_ai.usage.total_tokens", R"({"intValue":5})") + "," +
           attr("llm.token_count.total", R"({"intValue":99})"),
       5, "<absent>"},
      {"indexed messages in index order, before input.value",
       llm + "," + attr("llm.input_messages.10.message.content", text_value("b")) + "," +
           attr("llm.input_messages.2.message.content", text_value("a")) + "," +
           attr("input.value", text_value("whole")),
       0, "a b"},
      {"input.value when no message", llm + "," + attr("input.value", text_value("whole")), 0,
       "whole"},
      {"GenAI prompt wins", llm + "," + kPrompt + "," + attr("input.value", text_value("whole")), 0,
       "hello"},
  };
  for (const auto& c : cases) {
    const Trace t = convert({span_to_step_span("1", c.attrs)});
    ASSERT_EQ(t.steps.size(), 1u) << c.name;
    EXPECT_EQ(t.steps[0].tokens, c.tokens) << c.name;
    EXPECT_EQ(t.steps[0].input_context.value_or("<absent>"), c.input) << c.name;
  }
  // Tool fields: the GenAI keys, else tool.name and tool.parameters, else input.value.
  const std::string tool = attr("openinference.span.kind", text_value("TOOL"));
  // The first span has its own tool.parameters, so input.value remains its input text. The second
  // has none, so input.value turns into the parameters and is not repeated as input. The third
  // shows the GenAI tool name taking precedence over tool.name.
  const Trace t =
      convert({span_to_step_span("1", tool + "," + attr("tool.name", text_value("lookup")) + "," +
                                          attr("tool.parameters", text_value(R"({\"q\":1})")) +
                                          "," + attr("input.value", text_value("find it"))),
               span_to_step_span("2", tool + "," + attr("input.value", text_value(R"({\"q\":2})"))),
               span_to_step_span("3", attr("gen_ai.operation.name", text_value("execute_tool")) +
                                          "," + attr("gen_ai.tool.name", text_value("genai")) +
                                          "," + attr("tool.name", text_value("oi")))});
  ASSERT_EQ(t.steps.size(), 3u);
  EXPECT_EQ(t.steps[0].tool_name, std::optional<std::string>("lookup"));
  EXPECT_EQ(t.steps[0].tool_params->compact(), R"({"q":1})");
  EXPECT_EQ(t.steps[0].input_context, std::optional<std::string>("find it"));
  EXPECT_EQ(t.steps[1].tool_name, std::optional<std::string>("span-2"));
  EXPECT_EQ(t.steps[1].tool_params->compact(), R"({"q":2})");
  EXPECT_FALSE(t.steps[1].input_context);
  EXPECT_EQ(t.steps[2].tool_name, std::optional<std::string>("genai"));
}

// Whole keys follow a fixed order, not the list's: the prompt comes before the system instructions
// although it is listed after them. Event texts come last, taken from body and x.content but not
// from other, and the choice event feeds the output.
TEST(OtlpSpanToStep, Texts) {
  struct Case {
    const char* name;
    std::string attrs;
    std::string extra;
    const char* input;  // "<absent>" when none
    const char* output;
    const char* issues;  // the step's issues in the record
  };
  // Indexes are read as numbers: +3 counts as 3, so 2, 3 and 10 give a, c, b, while an empty or
  // lettered index is passed over without an issue. When the key with 01 occurs twice, the later
  // value replaces the first but keeps its place, hence "again" before "second".
  const Case cases[] = {
      {"indexed prompt keys by number",
       attr("gen_ai.prompt.10.content", text_value("b")) + "," +
           attr("gen_ai.prompt.2.content", text_value("a")) + "," +
           attr("gen_ai.prompt.+3.content", text_value("c")) + "," +
           attr("gen_ai.prompt..content", text_value("x")) + "," +
           attr("gen_ai.prompt.x.content", text_value("y")) + "," + kTotal,
       "", "a c b", "<absent>", "[]"},
      {"same index in two spellings keeps list order",
       attr("gen_ai.prompt.01.content", text_value("first")) + "," +
           attr("gen_ai.prompt.1.content", text_value("second")) + "," +
           attr("gen_ai.prompt.01.content", text_value("again")) + "," + kTotal,
       "", "again second", "<absent>", "[]"},
      {"whole keys in order, then events",
       attr("gen_ai.system_instructions", text_value("sys")) + "," + kPrompt + "," +
           attr("gen_ai.completion", text_value(" done ")) + "," + kTotal,
       R"(,"events":[{"name":"gen_ai.user.message","attributes":[)" +
           attr("body", text_value("ev")) + "," + attr("x.content", text_value("ev2")) + "," +
           attr("other", text_value("no")) + R"(]},{"name":"gen_ai.choice","attributes":[)" +
           attr("gen_ai.completion", text_value("c2")) + "]}]",
       "hello sys ev ev2", "done c2", "[]"},
      {"structured messages",
       attr("gen_ai.input.messages", text_value(R"([{\"role\":\"user\",\"content\":\"q\"}])")) +
           "," +
           attr("gen_ai.output.messages", R"({"arrayValue":{"values":[{"stringValue":"r"}]}})") +
           "," + kTotal,
       "", "q", "r", "[]"},
      {"unusable and unsupported content",
       attr("gen_ai.prompt", text_value("  ")) + "," +
           attr("gen_ai.completion", R"({"bytesValue":"AA=="})") + "," + kTotal,
       "", "<absent>", "<absent>",
       R"(["unusable_structured_content","unsupported_structured_content","content_missing_used_span_name"])"},
  };
  for (const auto& c : cases) {
    const Trace t = convert({span_to_step_span("1", c.attrs, c.extra)});
    ASSERT_EQ(t.steps.size(), 1u) << c.name;
    const TraceStep& s = t.steps[0];
    EXPECT_EQ(s.input_context.value_or("<absent>"), c.input) << c.name;
    EXPECT_EQ(s.output.value_or("<absent>"), c.output) << c.name;
    // The issue list is compared in full and in order, so the rows with [] also show that nothing
    // was reported. In the last row the two content issues come first and the resulting fallback
    // to the span name after them.
    EXPECT_EQ(issues(span_to_step_record(t)["spans"][0]["issues"]), c.issues) << c.name;
  }
}

// The result 42 arrives as an integer written in text and is joined after the completion with one
// space.
TEST(OtlpSpanToStep, ToolResultJoinsTheOutput) {
  const Trace t =
      convert({span_to_step_span("1", attr("gen_ai.operation.name", text_value("tool")) + "," +
                                          attr("gen_ai.completion", text_value("said")) + "," +
                                          attr("gen_ai.tool.result", R"({"intValue":"42"})") + "," +
                                          attr("gen_ai.tool.call.arguments", text_value("null")))});
  ASSERT_EQ(t.steps.size(), 1u);
  EXPECT_EQ(t.steps[0].output, std::optional<std::string>("said 42"));
  // The text "null" reads as a JSON null: present, and no text.
  ASSERT_TRUE(t.steps[0].tool_params);
  EXPECT_TRUE(t.steps[0].tool_params->is_null());
  EXPECT_EQ(t.steps[0].content, "said 42");
}

TEST(OtlpSpanToStep, AgentIds) {
  const std::string resource =
      R"("resource":{"attributes":[{"key":"service.name","value":{"stringValue":"main"}}]},)";
  const Trace same = convert({span_to_step_span("1", kPrompt)}, resource);
  EXPECT_EQ(same.agent_name, "main");
  // The resource's name goes to the trace; the step has no agent name of its own, so its agent id
  // stays absent.
  EXPECT_FALSE(same.steps.at(0).agent_id);
  const Trace named =
      convert({span_to_step_span("1", kPrompt + "," + attr("gen_ai.agent.name", text_value("")))},
              resource);
  // An agent name that is present but empty is kept as the step's agent id, so it must not be
  // treated as missing.
  EXPECT_EQ(named.steps.at(0).agent_id, std::optional<std::string>(""));
}

// Four spans give three steps, because the database span has no GenAI key. Step ids run without
// gaps over the steps, so span 3 becomes step 2 and span 4 becomes step 3.
TEST(OtlpSpanToStep, StepIdsTokensAndRecord) {
  const Trace t =
      convert({span_to_step_span("1", kPrompt + "," + kTotal),
               span_to_step_span("2", attr("db.system", text_value("pg"))),
               span_to_step_span("3", attr("gen_ai.system", text_value("x")) + "," + kTotal),
               span_to_step_span("4", kPrompt + "," + kTotal, R"(,"parentSpanId":"2")")});
  ASSERT_EQ(t.steps.size(), 3u);
  EXPECT_EQ(t.steps[0].id, 1u);
  EXPECT_EQ(t.steps[1].id, 2u);
  EXPECT_EQ(t.steps[2].id, 3u);
  EXPECT_EQ(t.total_tokens, 30u);
  EXPECT_EQ(t.framework, "otel");
  const JsonValue& r = span_to_step_record(t);
  EXPECT_EQ(r["source_span_count"], 4);
  // Two of the three steps have text of their own, those of spans 1 and 4, which gives 2/3; span 2
  // is not counted since it makes no step.
  EXPECT_EQ(json::to_compact_text(r["content_coverage"]), "0.6666666666666666");
  EXPECT_EQ(json::to_compact_text(r["provider_token_coverage"]), "1.0");
  EXPECT_EQ(r["estimate_status"], "provider_reported");
  // One step without content is enough to mark the trace degraded, although the tokens of all
  // three steps are known.
  EXPECT_EQ(r["degraded"], true);
  EXPECT_EQ(r["enforcement_eligible"], false);
  EXPECT_EQ(issues(r["issues"]), R"(["content_missing_used_span_name"])");
  EXPECT_EQ(r["spans"][3]["parent_span_id"], "2");
  EXPECT_EQ(r["spans"][3]["step_id"], 3);
  EXPECT_TRUE(r["spans"][0]["parent_span_id"].is_null());
  EXPECT_FALSE(t.metadata.contains("warning"));
  // The record is held packed; the trace's text is the one of its JSON.
  ASSERT_NE(t.metadata.packed("otlp"), nullptr);
  std::string written;
  t.write_json(written);
  Trace generic = t;
  // The copy's metadata is rebuilt from plain JSON, so equal texts show that the packed form
  // writes the same bytes.
  generic.metadata = t.metadata.to_json();
  std::string expected;
  generic.write_json(expected);
  EXPECT_EQ(written, expected);
}

TEST(OtlpSpanToStep, CleanTraceIsEligible) {
  const Trace t = convert({span_to_step_span("1", kPrompt + "," + kTotal)});
  const JsonValue& r = span_to_step_record(t);
  EXPECT_EQ(r["degraded"], false);
  EXPECT_EQ(r["degraded_ingest"], false);
  EXPECT_EQ(r["enforcement_eligible"], true);
  EXPECT_EQ(json::to_compact_text(r["content_coverage"]), "1.0");
  EXPECT_EQ(r["schema_version"], "kestrelfin-otlp-normalization/v1");
  // A known total beside an invalid cache count is provider-reported, not clean.
  const Trace unclean = convert({span_to_step_span(
      "1", kPrompt + "," + kTotal + "," +
               attr("gen_ai.usage.cache_read.input_tokens", R"({"boolValue":true})"))});
  EXPECT_EQ(span_to_step_record(unclean)["degraded"], true);
  EXPECT_EQ(json::to_compact_text(span_to_step_record(unclean)["provider_token_coverage"]), "1.0");
}

// Having no spans at all differs from having spans that yield no step: the latter is degraded with
// no_usable_genai_steps, the former reports nothing.
TEST(OtlpSpanToStep, EmptySpanListIsNotDegraded) {
  const Trace t = convert_spans_to_trace({}, "t", "a", false);
  EXPECT_TRUE(t.steps.empty());
  EXPECT_EQ(span_to_step_record(t)["degraded"], false);
  EXPECT_EQ(issues(span_to_step_record(t)["issues"]), "[]");
}

TEST(OtlpSpanToStep, SupportingTexts) {
  // The no-break space U+00A0 is trimmed like ordinary white space, and the trimmed parts are
  // joined with one space.
  EXPECT_EQ(join_trimmed_texts({" a", "b\u00a0"}), std::optional<std::string>("a b"));
  EXPECT_EQ(join_trimmed_texts({" ", ""}), std::nullopt);
  EXPECT_EQ(attribute_text(JsonValue(nullptr)), std::nullopt);
  EXPECT_EQ(attribute_text(JsonValue(" x ")), std::optional<std::string>("x"));
  // A blank string comes back in its JSON form, quotes and spaces included, while a text with
  // content is trimmed and returned bare.
  EXPECT_EQ(attribute_text(JsonValue("  ")), std::optional<std::string>("\"  \""));
  EXPECT_EQ(attribute_text(JsonValue::array({1, "a"})), std::optional<std::string>("[1,\"a\"]"));
}

// A sender's deep nesting: model calls each inside the previous one's time,
// each under a span of its own, those spans in one chain. No call encloses
// another instrumentation's span of itself, so every call is a step; the
// search for enclosing calls stays near linear (this shape once took time
// cubic in the calls).
TEST(OtlpSpanToStep, DeeplyNestedCallsOfASender) {
  // With two spans per call this makes 40,000 spans, enough for a search that grows with the cube
  // of the calls to be noticed by its run time.
  constexpr int kCalls = 20000;
  std::vector<std::string> spans;
  spans.reserve(2 * kCalls);
  // Call m1 hangs under p1, and p1 under p0, so going up the parents from a call meets plain spans
  // only and never the call that encloses it in time.
  for (int k = 0; k < kCalls; ++k) {
    const std::string plain = "p" + std::to_string(k);
    spans.push_back(
        span_to_step_span(plain, attr("db.system", text_value("pg")),
                          k == 0 ? "" : R"(,"parentSpanId":"p)" + std::to_string(k - 1) + "\""));
    // Call k runs from 1000 + k to 81000 - k, so m1 with 1001 to 80999 lies inside m0 with 1000 to
    // 81000. The factor 4 keeps the end after the start: the last call still runs from 20999 to
    // 61001.
    spans.push_back(span_to_step_span(
        "m" + std::to_string(k), kPrompt + "," + kTotal,
        R"(,"parentSpanId":")" + plain + R"(","startTimeUnixNano":")" + std::to_string(1000 + k) +
            R"(","endTimeUnixNano":")" + std::to_string(1000 + 4 * kCalls - k) + "\""));
  }
  const Trace t = convert(spans);
  EXPECT_EQ(t.steps.size(), static_cast<std::size_t>(kCalls));
  // Each call counts its own 10 tokens, 200,000 in all; a call folded into another would lower
  // both numbers.
  EXPECT_EQ(t.total_tokens, 10u * kCalls);
}

}  // namespace
}  // namespace kf
