// The LangSmith run export reader: run records read from value trees, the
// tree rebuilt from parent links with its order, synthetic root and depth
// limit, runs-query pages, the steps with their texts (LangChain-serialised
// messages among them) and token rules, and exports that give no step.
#include "ingest/langsmith.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_document.h"
#include "ingest/ingest_test_util.h"
#include "ingest/json_access.h"

namespace kf {
namespace {

using test::error_of;

// A failed read is reported with its whole error chain and the input, and the caller then gets an
// empty Trace. ASSERT_TRUE cannot be used here, because gtest's fatal assertions return without a
// value and this function returns one. A test that indexes the steps should therefore assert their
// count first, or a failed read turns into an out-of-range access.
Trace langsmith_read_ok(const std::string& text) {
  auto trace = parse_langsmith_trace(text);
  EXPECT_TRUE(trace) << trace.error().chained() << "\n" << text;
  return trace ? *trace : Trace{};
}

// A run object with the given members after its name and run type.
std::string run(const std::string& name, const std::string& type, const std::string& more = "") {
  // Everything is pasted in raw, so the name and type must need no JSON escaping and `more` must
  // be ready-made members without a leading comma. run("a", "llm", R"("id":"r1")") gives
  // {"name":"a","run_type":"llm","id":"r1"}.
  return R"({"name":")" + name + R"(","run_type":")" + type + "\"" +
         (more.empty() ? "" : "," + more) + "}";
}

// A step without a tool name is shown by its content, so an llm run without messages appears as an
// empty string in the expected lists. Chain runs give no step and so never show up here.
std::vector<std::string> step_names(const Trace& trace) {
  std::vector<std::string> out;
  for (const auto& s : trace.steps) out.push_back(s.tool_name.value_or(s.content));
  return out;
}

// A flat export of `n` tool runs, each the parent of the next.
std::string chain_of(int n, const std::string& prefix = "") {
  // The runs come back joined by commas but without the enclosing brackets, so that a caller can
  // put further runs beside them in the same array. For n = 3 the runs are r0 with id "0", r1 with
  // id "1" and parent "0", and r2 with id "2" and parent "1". The prefix goes into the ids and
  // parent ids, not into the names.
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i != 0) out += ",";
    std::string more = R"("id":")" + prefix + std::to_string(i) + "\"";
    // The first run gets no parent and is thus the root; without one the export would be refused
    // as having no root runs.
    if (i != 0) more += R"(,"parent_run_id":")" + prefix + std::to_string(i - 1) + "\"";
    out += run("r" + std::to_string(i), "tool", more);
  }
  return out;
}

TEST(LangSmith, NestedRunExport) {
  auto trace = parse_langsmith_trace(test::ingest_fixture("langsmith_tree.json"));
  // The assertion must come before the dereference below: it ends the test on a failed read and
  // prints the error chain.
  ASSERT_TRUE(trace) << trace.error().chained();
  test::expect_golden_trace("langsmith_tree.trace.pretty.json", *trace);
}

TEST(LangSmith, FlatRunExport) {
  auto trace = parse_langsmith_trace(test::ingest_fixture("langsmith_flat.json"));
  ASSERT_TRUE(trace) << trace.error().chained();
  test::expect_golden_trace("langsmith_flat.trace.pretty.json", *trace);
}

// A page of the runs query ({"runs": [...]}) as the API returns it: the
// chains carry rolled-up totals and give no step, the LangChain tracer's
// messages are serialised (content lists among them) and the tool's output is
// a ToolMessage.
TEST(LangSmith, RunsQueryPage) {
  auto trace = parse_langsmith_trace(test::ingest_fixture("langsmith_runs_page.json"));
  ASSERT_TRUE(trace) << trace.error().chained();
  test::expect_golden_trace("langsmith_runs_page.trace.pretty.json", *trace);
  // The count is asserted before the steps are indexed, so that a wrong number of steps fails the
  // test instead of reading past the end.
  ASSERT_EQ(trace->steps.size(), 2u);
  EXPECT_EQ(trace->steps[0].content, "Where is order 881? Let me look it up.");
  // A step's agent is the nearest chain above it, while the trace's agent name, checked below, is
  // that of the root. The two differ here because the llm run sits under an inner chain.
  EXPECT_EQ(trace->steps[0].agent_id, "plan");
  EXPECT_EQ(trace->steps[1].tool_name, "lookup_order");
  EXPECT_EQ(trace->steps[1].output, "Order 881: packed, ships tomorrow");
  // A rolled-up total already includes the runs below it, so adding the chains' counts to those of
  // the steps would count tokens twice.
  EXPECT_EQ(trace->total_tokens, 1310u);
  EXPECT_EQ(trace->agent_name, "support_agent");
}

// The cases also fix which fault wins when there are several. A JSON syntax fault is reported
// ahead of a bad run, even when it stands later in the text: in the array with a run lacking its
// run_type followed by x, the message is about the x at column 25. An object with a run_type is
// read as a single run even if it also has "runs", whichever of the two comes first.
TEST(LangSmith, Failures) {
  struct Case {
    const char* name;
    std::string input;
    // The whole message is compared, including the run's id, the field name and the column, so any
    // change of wording in the reader must be repeated here.
    std::string message;
  };
  // The limit counts levels of the finished tree, the synthetic root included. A parent chain of
  // 129 runs is one too deep. A chain of 128 is accepted alone, but with an unrelated run beside
  // it both hang below a synthetic root, which pushes the last run to level 129.
  const std::string depth =
      "LangSmith run tree exceeds the maximum depth of 128 (malformed parent_run_id chain?)";
  // Runs that name each other, or themselves, as parent leave nothing to start the tree from. This
  // is an error only when no proper root exists; TreeBuilding shows a cycle being dropped beside
  // one.
  const std::string no_roots = "LangSmith export has no root runs (cyclic parent_run_id?)";
  // Each run nested through child_runs costs two JSON levels, its object and the array around the
  // next run. At 45 characters per level, the 64th array opens at column 2880 as JSON level 128,
  // which is the level refused. Inline nesting thus meets the JSON limit long before the run limit
  // of 128, which is why the run limit is tested with flat parent links.
  std::string inline_deep = run("r", "chain");
  for (int i = 0; i < 64; ++i)
    inline_deep = run("r", "chain", R"("child_runs":[)" + inline_deep + "]");
  // Within an object the fields are checked in key order, not in text order: with tags, child_runs
  // and name given in that order, the bad child_runs is reported and not the bad name. The id is
  // still found for the message when the faulty field sorts before it, as with error and r6. A
  // positional run is checked element by element before its length, so [[5]] complains about the
  // id and not about being too short.
  const Case cases[] = {
      {"not JSON", "?", "Invalid JSON in LangSmith trace: expected value at line 1 column 1"},
      {"text after the export", "{} x",
       "Invalid JSON in LangSmith trace: trailing characters at line 1 column 4"},
      {"inline nesting beyond the JSON limit", inline_deep,
       "Invalid JSON in LangSmith trace: recursion limit exceeded at line 1 column 2880"},
      {"empty array", "[]", "LangSmith trace contains no runs"},
      {"empty object", "{}",
       "Failed to parse LangSmith run: run without an id: missing field `name`"},
      {"missing run_type", R"({"name":"a","id":"r1"})",
       "Failed to parse LangSmith run: run \"r1\": missing field `run_type`"},
      {"bad element of an array", "[" + run("a", "llm") + R"(,{"name":"b","id":"r2"},5])",
       "Failed to parse LangSmith run array: run \"r2\": missing field `run_type`"},
      {"run that is a number", "[5]",
       "Failed to parse LangSmith run array: invalid type: integer `5`, expected struct "
       "LangSmithRun"},
      {"run that is a text", R"("run")",
       "Failed to parse LangSmith run: invalid type: string \"run\", expected struct "
       "LangSmithRun"},
      {"null id", run("a", "llm", R"("id":null)"),
       "Failed to parse LangSmith run: run without an id: field `id`: invalid type: null, "
       "expected a string"},
      {"number name", R"({"name":5,"run_type":"llm","id":"r3"})",
       "Failed to parse LangSmith run: run \"r3\": field `name`: invalid type: integer `5`, "
       "expected a string"},
      {"tags that are not a list", run("a", "llm", R"("id":"r4","tags":"x")"),
       "Failed to parse LangSmith run: run \"r4\": field `tags`: invalid type: string \"x\", "
       "expected a sequence"},
      {"tag that is not text", run("a", "llm", R"("tags":["x",1])"),
       "Failed to parse LangSmith run: run without an id: field `tags`: invalid type: integer "
       "`1`, expected a string"},
      {"fractional total", run("a", "llm", R"("id":"r5","total_tokens":12.5)"),
       "Failed to parse LangSmith run: run \"r5\": field `total_tokens`: invalid type: floating "
       "point `12.5`, expected u64"},
      {"whole float total", run("a", "llm", R"("total_tokens":12.0)"),
       "Failed to parse LangSmith run: run without an id: field `total_tokens`: invalid type: "
       "floating point `12.0`, expected u64"},
      {"negative prompt count", run("a", "llm", R"("prompt_tokens":-1)"),
       "Failed to parse LangSmith run: run without an id: field `prompt_tokens`: invalid value: "
       "integer `-1`, expected u64"},
      {"text completion count", run("a", "llm", R"("completion_tokens":"3")"),
       "Failed to parse LangSmith run: run without an id: field `completion_tokens`: invalid "
       "type: string \"3\", expected u64"},
      {"field before the id in key order", run("a", "tool", R"("error":{"m":1},"id":"r6")"),
       "Failed to parse LangSmith run: run \"r6\": field `error`: invalid type: map, expected a "
       "string"},
      {"start time that is neither text nor a number",
       run("a", "llm", R"("id":"r7","start_time":[])"),
       "Failed to parse LangSmith run: run \"r7\": field `start_time`: invalid type: sequence, "
       "expected a string"},
      {"start time beyond the date range", run("a", "llm", R"("id":"r8","start_time":1e16)"),
       "Failed to parse LangSmith run: run \"r8\": field `start_time`: invalid value: floating "
       "point `1e16`, expected epoch milliseconds"},
      {"first fault in key order", R"({"tags":null,"child_runs":5,"name":1})",
       "Failed to parse LangSmith run: run without an id: field `child_runs`: invalid type: "
       "integer `5`, expected a sequence"},
      {"fault in a nested run names that run",
       run("a", "chain",
           R"("id":"p","child_runs":[)" + run("b", "llm") + R"(,{"name":"c","id":"c1"}])"),
       "Failed to parse LangSmith run: run \"c1\": missing field `run_type`"},
      {"positional run naming its id", R"([["p1","n","llm",null,null,5]])",
       "Failed to parse LangSmith run array: run \"p1\": field `error`: invalid type: integer "
       "`5`, expected a string"},
      {"positional run too short", R"([["id","name"]])",
       "Failed to parse LangSmith run array: invalid length 2, expected struct LangSmithRun with "
       "15 elements"},
      {"positional run too long",
       R"([["i","n","llm",null,null,null,null,[],null,null,null,null,null,null,[],0]])",
       "Failed to parse LangSmith run array: invalid length 16, expected fewer elements in "
       "array"},
      {"positional element checked before the length", "[[5]]",
       "Failed to parse LangSmith run array: run without an id: field `id`: invalid type: "
       "integer `5`, expected a string"},
      {"two runs naming each other",
       "[" + run("a", "tool", R"("id":"a","parent_run_id":"b")") + "," +
           run("b", "tool", R"("id":"b","parent_run_id":"a")") + "]",
       no_roots},
      {"lone run that is its own parent",
       "[" + run("a", "tool", R"("id":"a","parent_run_id":"a")") + "]", no_roots},
      {"parent chain of 129 runs", "[" + chain_of(129) + "]", depth},
      {"empty runs page", R"({"runs":[],"cursors":{}})", "LangSmith trace contains no runs"},
      {"bad run of a runs page", R"({"runs":[{"name":"a","id":"r9"}]})",
       "Failed to parse LangSmith run array: run \"r9\": missing field `run_type`"},
      {"runs beside a run type read as one run", R"({"run_type":"chain","runs":[5]})",
       "Failed to parse LangSmith run: run without an id: missing field `name`"},
      {"run type after the runs", R"({"runs":[)" + run("a", "llm") + R"(],"run_type":"chain"})",
       "Failed to parse LangSmith run: run without an id: missing field `name`"},
      {"syntax fault after a bad run", R"([{"name":"b","id":"r2"},x])",
       "Invalid JSON in LangSmith trace: expected value at line 1 column 25"},
      {"nesting beyond the JSON limit beside the runs",
       R"({"runs":[)" + run("a", "llm") + R"(],"cursors":)" + std::string(127, '[') +
           std::string(127, ']') + "}",
       "Invalid JSON in LangSmith trace: recursion limit exceeded at line 1 column 177"},
      // A root run as GET /runs/{id} returns it: its totals, none of its runs.
      {"root run without its child runs",
       run("Deep Researcher", "chain", R"("id":"r","total_tokens":624,"child_run_ids":null)"),
       "LangSmith export has no child runs: the chain run \"Deep Researcher\" came without the "
       "runs below it; export the run with its child runs (every run of its trace)"},
      {"root run of a runs page without its child runs",
       R"({"runs":[)" + run("solo", "chain", R"("id":"r","child_run_ids":["c1"])") + "]}",
       "LangSmith export has no child runs: the chain run \"solo\" came without the runs below "
       "it; export the run with its child runs (every run of its trace)"},
      {"several root runs without child runs",
       "[" + run("a", "chain", R"("id":"a","trace_id":"a")") + "," +
           run("b", "chain", R"("id":"b","trace_id":"b")") + "]",
       "LangSmith export has no child runs: its 2 chain runs came without the runs below them; "
       "export the runs with their child runs (every run of their traces)"},
      {"chains all the way down", run("a", "chain", R"("child_runs":[)" + run("b", "chain") + "]"),
       "LangSmith export has no steps: every run is a chain, none an llm, tool or other run"},
      {"chain of 128 under a synthetic root",
       "[" + chain_of(128) + "," + run("other", "tool") + "]", depth},
  };
  // The case name is streamed into the failure message because the loop would otherwise not tell
  // which input failed. EXPECT rather than ASSERT lets the remaining cases run.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(parse_langsmith_trace(c.input)), c.message) << c.name;
}

// Runs as the SDK's Python run model writes them (child_runs and tags null,
// token counts null, usage only in the LangChain tracer's llm_output), the
// LangChain JS tracer's run tree (times in epoch milliseconds, usage in
// llmOutput.tokenUsage and in the generation's usage_metadata, a traceable
// tool's outputs.outputs).
TEST(LangSmith, ProducerExports) {
  auto sdk = parse_langsmith_trace(test::ingest_fixture("langsmith_sdk_runs.json"));
  ASSERT_TRUE(sdk) << sdk.error().chained();
  test::expect_golden_trace("langsmith_sdk_runs.trace.pretty.json", *sdk);
  // This guards the indexing below; the golden comparison above does not promise to end the test.
  ASSERT_EQ(sdk->steps.size(), 2u);
  EXPECT_EQ(sdk->steps[0].tokens, 42u);  // ChatAnthropic: llm_output.usage 30 + 12
  EXPECT_EQ(sdk->steps[1].tool_name, "track_order");

  auto js = parse_langsmith_trace(test::ingest_fixture("langsmith_js_run.json"));
  ASSERT_TRUE(js) << js.error().chained();
  test::expect_golden_trace("langsmith_js_run.trace.pretty.json", *js);
  ASSERT_EQ(js->steps.size(), 3u);
  EXPECT_EQ(js->steps[0].tokens, 95u);
  EXPECT_EQ(js->steps[1].output, "21\u00b0C and sunny");
  EXPECT_EQ(js->steps[2].tokens, 123u);
}

TEST(LangSmith, NullListsReadAsEmpty) {
  // The llm run a is the root and also a step, so its empty content comes first in the list,
  // followed by its child b. Null child_runs must not hide the child that is attached through
  // parent_run_id.
  Trace trace = langsmith_read_ok(
      "[" + run("a", "llm", R"("id":"a","tags":null,"child_runs":null)") + "," +
      run("b", "tool", R"("id":"b","parent_run_id":"a","tags":null,"child_runs":null)") + "]");
  EXPECT_EQ(step_names(trace), (std::vector<std::string>{"", "b"}));
  // The run is read directly rather than through parse_langsmith_trace, which would take a
  // top-level array as a list of runs. All 15 positions are filled, so both list fields are
  // present as null and not merely absent.
  auto positional = ingest::LangSmithRun::read_json_value(*json::read_json_document(
      R"(["i","n","llm",null,null,null,null,null,null,null,null,null,null,null,null])"));
  ASSERT_TRUE(positional) << positional.error().chained();
  EXPECT_TRUE(positional->child_runs.empty());
  EXPECT_TRUE(positional->tags.empty());
}

TEST(LangSmith, EpochMillisecondStartTimes) {
  struct Case {
    const char* value;
    const char* text;
  };
  // Milliseconds become a UTC text with a +00:00 offset. A whole second is written without a
  // fraction, and a part of a millisecond is cut off, not rounded: 1717337000123.9 still ends in
  // .123. Times before 1970 count backwards, so -1 is the last millisecond of 1969. A value that
  // is already text is kept as it stands, with its Z not rewritten as +00:00.
  const Case cases[] = {
      {"1717337000123", "2024-06-02T14:03:20.123+00:00"},
      {"1717337000000", "2024-06-02T14:03:20+00:00"},
      {"1717337000123.9", "2024-06-02T14:03:20.123+00:00"},
      {"0", "1970-01-01T00:00:00+00:00"},
      {"-1", "1969-12-31T23:59:59.999+00:00"},
      {R"("2024-06-02T14:03:20.123Z")", "2024-06-02T14:03:20.123Z"},
  };
  for (const auto& c : cases) {
    // The value is pasted in as raw JSON, which is why the text case in the table carries its own
    // quotes while the numbers have none.
    auto doc = json::read_json_document(run("a", "llm", std::string(R"("start_time":)") + c.value));
    ASSERT_TRUE(doc) << c.value;
    auto r = ingest::LangSmithRun::read_json_value(*doc);
    ASSERT_TRUE(r) << r.error().chained();
    EXPECT_EQ(r->start_time, c.text) << c.value;
  }
  // Numbers and texts sort together by their text.
  Trace sorted = langsmith_read_ok(
      "[" + run("late", "tool", R"("start_time":"2024-06-02T15:00:00+00:00")") + "," +
      run("early", "tool", R"("start_time":1717337000123)") + "," + run("none", "tool") + "]");
  // The number 1717337000123 becomes 2024-06-02T14:03:20.123+00:00, which first differs from the
  // late time at the hour, 14 against 15. The run without a start time sorts ahead of both.
  // Comparing texts works here because the converted numbers have the same layout and offset as
  // the text.
  EXPECT_EQ(step_names(sorted), (std::vector<std::string>{"none", "early", "late"}));
}

// This is the accepting side of the limit that Failures tests with 129 runs; change both together
// if the limit moves.
TEST(LangSmith, DepthLimitAcceptsChainOf128) {
  Trace trace = langsmith_read_ok("[" + chain_of(128) + "]");
  ASSERT_EQ(trace.steps.size(), 128u);
  EXPECT_EQ(trace.steps.back().tool_name, "r127");
  // Step ids count from 1 while the generated names count from 0, so the last run, r127, is step
  // 128.
  EXPECT_EQ(trace.steps.back().id, 128u);
}

TEST(LangSmith, PositionalRun) {
  // The outer brackets are the list of runs and the inner ones the run itself. The inner array
  // stops after the trace id, its tenth element, which shows that the positions after it may be
  // left out, whereas Failures shows that two elements are too few.
  Trace trace =
      langsmith_read_ok(R"([["i","n","tool",{"q":1},{"output":"o"},null,null,[],null,"t"]])");
  EXPECT_EQ(trace.trace_id, "t");
  ASSERT_EQ(trace.steps.size(), 1u);
  EXPECT_EQ(trace.steps[0].output, "o");
  EXPECT_EQ(trace.steps[0].tool_params, JsonValue({{"q", 1}}));
}

TEST(LangSmith, TreeBuilding) {
  const std::string a = run("A", "tool", R"("id":"a")");
  const std::string b = run("B", "tool", R"("id":"b","parent_run_id":"a")");
  // Both orders of the input must give the same tree, so parent links can be resolved only once
  // all the runs are known; a child may come before its parent.
  EXPECT_EQ(step_names(langsmith_read_ok("[" + a + "," + b + "]")),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(step_names(langsmith_read_ok("[" + b + "," + a + "]")),
            (std::vector<std::string>{"A", "B"}));

  // A parent missing from the export makes a root; a cycle beside a proper
  // root is dropped.
  Trace orphan =
      langsmith_read_ok("[" + run("O", "tool", R"("id":"o","parent_run_id":"gone")") + "]");
  EXPECT_EQ(step_names(orphan), (std::vector<std::string>{"O"}));
  // X and Y name each other, so no root leads to either and both vanish without an error, since A
  // still gives the trace a root.
  Trace with_cycle =
      langsmith_read_ok("[" + a + "," + run("X", "tool", R"("id":"x","parent_run_id":"y")") + "," +
                        run("Y", "tool", R"("id":"y","parent_run_id":"x")") + "]");
  EXPECT_EQ(step_names(with_cycle), (std::vector<std::string>{"A"}));

  // Two roots share the id x: the first in sorted order takes the child.
  Trace shared =
      langsmith_read_ok("[" + run("second", "chain", R"("id":"x","start_time":"2")") + "," +
                        run("first", "chain", R"("id":"x","start_time":"1")") + "," +
                        run("C", "tool", R"("id":"c","parent_run_id":"x","start_time":"0")") + "]");
  ASSERT_EQ(shared.steps.size(), 1u);
  EXPECT_EQ(shared.steps[0].agent_id, "first");
  // Both roots have the id x and no trace id, so they count as one trace and the synthetic root
  // takes x instead of a multi-run id. Its name is that of the first root in sorted order.
  EXPECT_EQ(shared.trace_id, "x");
  EXPECT_EQ(shared.agent_name, "first");

  // A run whose parent exists only as a nested child is a root of its own.
  Trace nested_parent = langsmith_read_ok(
      "[" +
      run("P", "chain", R"("id":"p","child_runs":[)" + run("N", "tool", R"("id":"n")") + "]") +
      "," + run("M", "tool", R"("id":"m","parent_run_id":"n")") + "]");
  EXPECT_EQ(step_names(nested_parent), (std::vector<std::string>{"N", "M"}));
  EXPECT_EQ(nested_parent.trace_id, "multi-2-runs");
}

// The runs of an array or a runs page are read one run at a time. A page
// whose "runs" member comes twice (the later one counts) is read as a whole
// document instead, which gives the same trace for the same runs.
TEST(LangSmith, RunsReadOneAtATimeAsTheWholeDocument) {
  // The added empty "runs" comes first, so the real one is the later and counts. An array is
  // wrapped in a page, while a page gets the extra member straight after its opening brace. The
  // text must hold an array or a page object; a single run would turn into something else.
  const auto page_of = [](const std::string& text) {
    // The first character that is not white space decides between the two forms, since a fixture
    // may begin with blanks or line breaks.
    const std::size_t open = text.find_first_not_of(" \t\r\n");
    if (text[open] == '[') return R"({"runs":[],"runs":)" + text + "}";
    return "{" + std::string(R"("runs":[],)") + text.substr(open + 1);
  };
  // The fixtures are joined by two inline exports that mix what the two ways of reading must agree
  // on: runs nested in child_runs, nested values in inputs, metadata on a chain that gives no
  // step, and a parent link to a run that exists only as a nested child.
  const std::vector<std::string> exports = {
      test::ingest_fixture("langsmith_flat.json"),
      test::ingest_fixture("langsmith_sdk_runs.json"),
      test::ingest_fixture("langsmith_runs_page.json"),
      "[" +
          run("P", "chain",
              R"("id":"p","extra":{"metadata":{"framework":"crew"}},"child_runs":[)" +
                  run("N", "tool", R"("id":"n","inputs":{"q":[1,{"b":2}]},"error":"e")") + "," +
                  run("L", "llm", R"("inputs":{"messages":[{"content":"hi"}]})") + "]") +
          "," + run("M", "retriever", R"("id":"m","parent_run_id":"n","outputs":{"outputs":[1]})") +
          "]",
      "[" + run("root", "chain", R"("id":"r","extra":{"metadata":{"framework":"crew"}})") + "," +
          run("T", "tool", R"("id":"t","parent_run_id":"r","outputs":{"output":"o"})") + "]",
  };
  for (const std::string& text : exports) {
    auto streamed = parse_langsmith_trace(text);
    ASSERT_TRUE(streamed) << streamed.error().chained() << "\n" << text;
    auto whole = parse_langsmith_trace(page_of(text));
    ASSERT_TRUE(whole) << whole.error().chained();
    // Whole traces are compared, so a field read in just one of the two ways fails the test.
    EXPECT_EQ(*streamed, *whole) << text;
  }
  // This relies on the last export being the one with a single chain root that names its
  // framework; add new exports before it. Equality alone would also hold if both ways lost the
  // framework.
  EXPECT_EQ(langsmith_read_ok(exports.back()).framework, "crew");
}

TEST(LangSmith, SortsByStartTimeText) {
  // Start times of the runs r0..r7 in input order; none means absent.
  const std::vector<std::optional<std::string>> times = {
      "2024-01-02", std::nullopt, "2024-01-01T09:00:00Z", "2024-01-01", "2024-01-02",
      std::nullopt, "b",          "2024-01-01T09:00:00Z"};
  // The sort is called directly on runs that have just an id and a start time, so neither parsing
  // nor tree building can affect the order seen.
  std::vector<ingest::LangSmithRun> runs(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    runs[i].id = "r" + std::to_string(i);
    runs[i].start_time = times[i];
  }
  ingest::sort_langsmith_runs(runs);
  std::vector<std::string> ids;
  for (const auto& r : runs) ids.push_back(r.id);
  // Runs without a time come first, then the texts in character order. "2024-01-01" is a prefix of
  // "2024-01-01T09:00:00Z" and so sorts before it, and "b" comes last because letters follow
  // digits. Equal keys keep their input order, as with r1 and r5, r2 and r7, and r0 and r4, so the
  // sort must be stable.
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r5", "r3", "r2", "r7", "r0", "r4", "r6"}));
}

TEST(LangSmith, SyntheticRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> runs;
    std::string trace_id;
    std::string agent_name;
  };
  // A run without a trace id counts by its own id, so trace id x and id x are the same trace. If
  // all the roots agree, the synthetic root takes that id and the name of the first root, even
  // when that root is a tool run. If they differ, the id carries the number of roots, as in
  // multi-3-runs, and the name is a fixed one.
  const Case cases[] = {
      {"distinct trace ids",
       {run("a", "tool", R"("trace_id":"a")"), run("b", "llm", R"("trace_id":"b")"),
        run("c", "tool", R"("trace_id":"c")")},
       "multi-3-runs",
       "multi-trace-export"},
      {"one trace id",
       {run("first", "tool", R"("trace_id":"t")"), run("second", "tool", R"("trace_id":"t")")},
       "t",
       "first"},
      {"trace id matching an id",
       {run("one", "tool", R"("trace_id":"x")"), run("two", "tool", R"("id":"x")")},
       "x",
       "one"},
  };
  for (const auto& c : cases) {
    std::string text = "[";
    for (std::size_t i = 0; i < c.runs.size(); ++i) text += (i ? "," : "") + c.runs[i];
    Trace trace = langsmith_read_ok(text + "]");
    EXPECT_EQ(trace.trace_id, c.trace_id) << c.name;
    EXPECT_EQ(trace.agent_name, c.agent_name) << c.name;
    // None of these runs has framework metadata, so this is the default. ToolAndErrorFields shows
    // that an empty framework in the metadata is kept and does not fall back to it.
    EXPECT_EQ(trace.framework, "langgraph") << c.name;
    // The runs hang directly below the synthetic root, with no chain of their own between, so its
    // name becomes the agent of each step.
    for (const auto& s : trace.steps) EXPECT_EQ(s.agent_id, c.agent_name) << c.name;
  }
}

// An llm run's text is its message texts followed by the generation text, joined by spaces; a
// message without text adds nothing, so a, {"k":1}, b and c give "a b c". In a list of message
// lists each inner list gives its first message: [[x,y],[z],[]] reads as "x z". The text parts of
// one content list are joined by line breaks instead, and bare strings among them count as text.
TEST(LangSmith, StepTexts) {
  struct Case {
    const char* name;
    std::string run;
    std::string content;
  };
  // Each text has fallbacks, taken when the earlier place holds no text: a message's content, then
  // kwargs.content; a generation's text, then its message; a tool's output, then outputs. An
  // outputs value that is not text is written as JSON with sorted keys, so {"b":1,"a":"x"} becomes
  // {"a":"x","b":1}. Run types are matched with case, so "LLM" is not an llm run and shows its
  // inputs as JSON, as other types do; without inputs that text is "null".
  const Case cases[] = {
      {"llm without messages or generations", run("m", "llm"), ""},
      {"llm texts joined",
       run("m", "llm",
           R"("inputs":{"messages":[{"content":"a"},{"content":{"k":1}},{"content":"b"}]},)"
           R"("outputs":{"generations":[[{"text":"c"}]]})"),
       "a b c"},
      {"list of message lists",
       run("m", "llm",
           R"("inputs":{"messages":[[{"content":"x"},{"content":"y"}],[{"content":"z"}],[]]})"),
       "x z"},
      {"text parts of a content list",
       run("m", "llm",
           R"("inputs":{"messages":[{"content":[{"type":"text","text":"p"},{"type":"image_url"},"q"]}]})"),
       "p\nq"},
      {"content list without text",
       run("m", "llm", R"("inputs":{"messages":[{"content":[{"type":"image_url"}]}]})"), ""},
      {"LangChain-serialised messages",
       run("m", "llm",
           R"("inputs":{"messages":[[{"lc":1,"type":"constructor","id":["langchain_core","messages","HumanMessage"],"kwargs":{"content":"hi"}}],)"
           R"([{"lc":1,"type":"constructor","kwargs":{"content":[{"type":"text","text":"there"}]}}]]})"),
       "hi there"},
      {"plain content before kwargs",
       run("m", "llm", R"("inputs":{"messages":[{"content":"a","kwargs":{"content":"b"}}]})"), "a"},
      {"kwargs content when the content holds no text",
       run("m", "llm", R"("inputs":{"messages":[{"content":{"k":1},"kwargs":{"content":"b"}}]})"),
       "b"},
      {"empty generation text falls to its message",
       run("m", "llm",
           R"("outputs":{"generations":[[{"text":"","message":{"lc":1,"kwargs":{"content":[{"type":"text","text":"g"},{"type":"tool_use","name":"t"}]}}}]]})"),
       "g"},
      {"generation text before its message",
       run("m", "llm",
           R"("outputs":{"generations":[[{"text":"t","message":{"kwargs":{"content":"m"}}}]]})"),
       "t"},
      {"tool output that is a ToolMessage",
       run("m", "tool",
           R"("outputs":{"output":{"lc":1,"type":"constructor","id":["langchain_core","messages","ToolMessage"],"kwargs":{"content":"sunny","tool_call_id":"c"}}})"),
       "sunny"},
      {"tool output that is a ToolMessage with content parts",
       run("m", "tool",
           R"("outputs":{"output":{"lc":1,"kwargs":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}})"),
       "a\nb"},
      {"ToolMessage without text falls to outputs",
       run("m", "tool", R"("outputs":{"output":{"kwargs":{}},"outputs":"p"})"), "p"},
      {"generation not in a list", run("m", "llm", R"("outputs":{"generations":[{"text":"g"}]})"),
       ""},
      {"generation only", run("m", "llm", R"("outputs":{"generations":[[{"text":" g "}]]})"), "g"},
      {"run type in upper case", run("m", "LLM", R"("inputs":{"b":[1.5,true],"a":"x"})"),
       R"({"a":"x","b":[1.5,true]})"},
      {"other type without inputs", run("m", "parser"), "null"},
      {"tool output text", run("m", "tool", R"("outputs":{"output":"done"})"), "done"},
      {"tool output not text", run("m", "tool", R"("outputs":{"output":{"k":"v"}})"), ""},
      {"traceable outputs text", run("m", "tool", R"("outputs":{"outputs":"sunny"})"), "sunny"},
      {"traceable outputs value",
       run("m", "retriever", R"("outputs":{"outputs":[{"b":1,"a":"x"}]})"), R"([{"a":"x","b":1}])"},
      {"traceable outputs null", run("m", "tool", R"("outputs":{"outputs":null})"), ""},
      {"output text before outputs", run("m", "tool", R"("outputs":{"output":"o","outputs":"p"})"),
       "o"},
      {"outputs of an llm run are not its text", run("m", "llm", R"("outputs":{"outputs":"p"})"),
       ""},
  };
  for (const auto& c : cases) {
    Trace trace = langsmith_read_ok(c.run);
    // A lone run that is not a chain is its own root and gives exactly one step, which must exist
    // before it is indexed.
    ASSERT_EQ(trace.steps.size(), 1u) << c.name;
    EXPECT_EQ(trace.steps[0].content, c.content) << c.name;
  }
}

TEST(LangSmith, ToolAndErrorFields) {
  // The messages value is deliberately plain text and not a list. It still reaches input_context,
  // written as JSON and so with its quotes, while tool_params holds the whole inputs object.
  Trace tool = langsmith_read_ok(run("t", "tool", R"("error":"boom","inputs":{"messages":"hi"})"));
  const TraceStep& t = tool.steps[0];
  EXPECT_EQ(t.tool_success, false);
  EXPECT_EQ(t.tool_error, "boom");
  EXPECT_EQ(t.input_context, "\"hi\"");
  EXPECT_EQ(t.tool_params, JsonValue({{"messages", "hi"}}));
  EXPECT_FALSE(t.output.has_value());

  // An error on an llm run is kept in tool_error, but the success flag, name and parameters belong
  // to tool steps and stay absent. The output member is read for an llm run too.
  Trace llm = langsmith_read_ok(run("l", "llm", R"("error":"late","outputs":{"output":"o"})"));
  const TraceStep& l = llm.steps[0];
  EXPECT_EQ(l.tool_error, "late");
  EXPECT_FALSE(l.tool_success.has_value());
  EXPECT_FALSE(l.tool_name.has_value());
  EXPECT_FALSE(l.tool_params.has_value());
  EXPECT_EQ(l.output, "o");

  Trace framework = langsmith_read_ok(run("c", "tool", R"("extra":{"metadata":{"framework":""}})"));
  EXPECT_EQ(framework.framework, "");
  Trace no_id = langsmith_read_ok(run("c", "tool"));
  // With neither a trace id nor an id to fall back on, the trace id is empty and the read still
  // succeeds.
  EXPECT_EQ(no_id.trace_id, "");
}

TEST(LangSmith, TokenRule) {
  struct Case {
    const char* name;
    std::string members;
    std::uint32_t tokens;
  };
  // The run's own counts come first, its total before the sum of prompt and completion. Then come
  // the usage objects in outputs and extra, and last the places the tracers write. A recorded zero
  // is a count and ends the search, while an empty object records none. A present but unusable
  // total_tokens blocks totalTokens: with "8", 9 and a prompt count of 2 the result is 2. Sums
  // must not wrap: the largest 64-bit count plus 1 gives 4294967295, not 0.
  const Case cases[] = {
      {"none", "", 0},
      {"total capped", R"("total_tokens":5000000000)", 4294967295u},
      {"total first", R"("total_tokens":1,"prompt_tokens":10)", 1},
      {"prompt alone", R"("prompt_tokens":10)", 10},
      {"prompt and completion", R"("prompt_tokens":10,"completion_tokens":5)", 15},
      {"sum saturates", R"("prompt_tokens":18446744073709551615,"completion_tokens":1)",
       4294967295u},
      {"completion alone", R"("completion_tokens":4)", 4},
      {"llm_output total", R"("outputs":{"llm_output":{"token_usage":{"total_tokens":8}}})", 8},
      {"llm_output camel total", R"("outputs":{"llm_output":{"token_usage":{"totalTokens":8}}})",
       8},
      {"text total does not fall back",
       R"("outputs":{"llm_output":{"token_usage":{"total_tokens":"8","totalTokens":9,"prompt_tokens":2}}})",
       2},
      {"negative prompt skipped",
       R"("outputs":{"llm_output":{"token_usage":{"prompt_tokens":-1,"completion_tokens":2}}})", 2},
      {"empty token_usage falls to usage_metadata",
       R"("outputs":{"llm_output":{"token_usage":{}},"usage_metadata":{"total_tokens":6}})", 6},
      {"extra usage_metadata decides even when empty",
       R"("extra":{"usage_metadata":{},"token_usage":{"total_tokens":5}})", 0},
      {"extra token_usage", R"("extra":{"token_usage":{"completion_tokens":3}})", 3},
      {"extra without usage", R"("extra":{"metadata":{}})", 0},
      {"extra token_usage not under llm_output",
       R"("extra":{"llm_output":{"token_usage":{"total_tokens":5}}})", 0},
      // The usage the LangChain tracers write, where the run records none.
      {"Python tracer llm_output.usage",
       R"("outputs":{"llm_output":{"usage":{"input_tokens":30,"output_tokens":12}}})", 42},
      {"llm_output.usage output alone",
       R"("outputs":{"llm_output":{"usage":{"output_tokens":12}}})", 12},
      {"JS tracer tokenUsage total wins",
       R"("outputs":{"llmOutput":{"tokenUsage":{"promptTokens":75,"completionTokens":20,"totalTokens":99}}})",
       99},
      {"JS tracer tokenUsage sum",
       R"("outputs":{"llmOutput":{"tokenUsage":{"promptTokens":75,"completionTokens":20}}})", 95},
      {"generation message usage_metadata",
       R"("outputs":{"generations":[[{"message":{"kwargs":{"usage_metadata":{"input_tokens":5,"output_tokens":6,"total_tokens":11}}}}]]})",
       11},
      {"metadata usage_metadata",
       R"("extra":{"metadata":{"usage_metadata":{"input_tokens":4,"output_tokens":18446744073709551615}}})",
       4294967295u},
      {"first tracer place that holds a count",
       R"("outputs":{"llm_output":{"usage":{"input_tokens":-1}},"llmOutput":{"tokenUsage":{"totalTokens":7}}})",
       7},
      {"the run's own count first",
       R"("prompt_tokens":5,"outputs":{"llm_output":{"usage":{"input_tokens":30,"output_tokens":12}}})",
       5},
      {"a recorded zero is a count",
       R"("extra":{"usage_metadata":{"total_tokens":0},"metadata":{"usage_metadata":{"total_tokens":9}}})",
       0},
      {"an empty usage_metadata records none",
       R"("extra":{"usage_metadata":{},"metadata":{"usage_metadata":{"total_tokens":9}}})", 9},
  };
  for (const auto& c : cases) {
    // The run type is llm, so that the run gives a step to carry the count; a chain would give
    // none.
    Trace trace = langsmith_read_ok(run("m", "llm", c.members));
    ASSERT_EQ(trace.steps.size(), 1u) << c.name;
    EXPECT_EQ(trace.steps[0].tokens, c.tokens) << c.name;
  }
  // Each child already holds the largest 32-bit count, so a plain 32-bit sum would wrap to
  // 4294967294. The trace total has to stop at the limit, just as a single step's count does.
  Trace two =
      langsmith_read_ok(run("c", "chain",
                            R"("child_runs":[)" + run("a", "tool", R"("total_tokens":4294967295)") +
                                "," + run("b", "tool", R"("total_tokens":4294967295)") + "]"));
  EXPECT_EQ(two.total_tokens, 4294967295u);
}

TEST(LangSmith, StepIdsInPreOrder) {
  // A tool run with a child of its own and an inner chain are both included, because a tool gives
  // a step and its children follow it, while a chain gives none but changes the agent of the runs
  // below it.
  const std::string tree =
      run("root", "chain",
          R"("child_runs":[)" + run("a", "tool", R"("child_runs":[)" + run("b", "tool") + "]") +
              "," + run("group", "chain", R"("child_runs":[)" + run("c", "llm") + "]") + "," +
              run("d", "tool") + "]");
  Trace trace = langsmith_read_ok(tree);
  ASSERT_EQ(trace.steps.size(), 4u);
  std::vector<std::uint32_t> ids;
  std::vector<std::string> agents;
  for (const auto& s : trace.steps) {
    ids.push_back(s.id);
    // The dash keeps a missing agent apart from one with an empty name.
    agents.push_back(s.agent_id.value_or("-"));
  }
  // The ids run on without gaps although two chains lie between the steps, so a number is taken
  // when a step is made and not for each run visited.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(step_names(trace), (std::vector<std::string>{"a", "b", "", "d"}));
  // The run b lies below the tool a and still has the agent root, as a tool run does not become an
  // agent. After the inner chain ends, d is back under root.
  EXPECT_EQ(agents, (std::vector<std::string>{"root", "root", "group", "root"}));
}

}  // namespace
}  // namespace kf
