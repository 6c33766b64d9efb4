// The Claude Code transcript reader: entry reading in both shapes, message
// gathering by id, token accounting and splitting, tool-result matching,
// task, context, session id and model, and the three failures.
#include "ingest/claude_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_document.h"
#include "core/json/json_writer.h"
#include "ingest/ingest_test_util.h"
#include "ingest/json_access.h"

namespace kf {
namespace {

using ingest::read_token_count;
using ingest::truncate_text_chars;
using test::error_of;
using test::json_lines;
using test::step_tokens;

// `content` goes in as raw JSON, so a plain prompt has to bring its own quotes. `extra` holds
// further entry members and starts with a comma.
std::string user(const std::string& content, const std::string& extra = "") {
  return R"({"type":"user")" + extra + R"(,"message":{"content":)" + content + "}}";
}

// One entry of the message `id`; repeating an id makes several entries of one message. Without
// `usage` the entry counts no tokens.
std::string assistant(const std::string& id, const std::string& content,
                      const std::string& usage = "{}", const std::string& extra = "") {
  return R"({"type":"assistant")" + extra + R"(,"message":{"id":")" + id + R"(","usage":)" + usage +
         R"(,"content":)" + content + "}}";
}

// `text` is not escaped: a newline has to be passed as the two characters of its JSON escape.
std::string text_block(const std::string& text) {
  return R"({"type":"text","text":")" + text + R"("})";
}

std::string tool_use(const std::string& id, const std::string& name = "t") {
  return R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":{}})";
}

// A failed read is reported together with the input that caused it and gives an empty Trace, which
// has no steps to index.
Trace read_ok(const std::string& text) {
  auto trace = parse_claude_code_transcript(text);
  EXPECT_TRUE(trace) << trace.error().chained() << "\n" << text;
  return trace ? *trace : Trace{};
}

TEST(ClaudeCode, SessionTranscript) {
  auto trace = parse_claude_code_transcript(test::ingest_fixture("claude_code.jsonl"));
  ASSERT_TRUE(trace) << trace.error().chained();
  test::expect_golden_trace("claude_code.trace.pretty.json", *trace);
}

// Entries may also come as one JSON array instead of one per line. Without a model in the input
// the agent name has no parenthesised part and the metadata has no model key.
TEST(ClaudeCode, ArrayTranscript) {
  auto trace = parse_claude_code_transcript(test::ingest_fixture("claude_code_array.json"));
  ASSERT_TRUE(trace) << trace.error().chained();
  EXPECT_EQ(trace->trace_id, "arr-1");
  EXPECT_EQ(trace->agent_name, "claude-code");
  ASSERT_EQ(trace->steps.size(), 1u);
  EXPECT_EQ(trace->steps[0].content, "hi there");
  EXPECT_EQ(trace->steps[0].tokens, 5u);
  EXPECT_EQ(trace->steps[0].input_context, "hello");
  EXPECT_EQ(trace->metadata.count("model"), 0u);
}

// Three kinds of failure are told apart: no user or assistant entry at all, entries that give no
// step, and a broken JSON array.
TEST(ClaudeCode, Failures) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  const std::string no_entries = "Claude Code transcript contains no assistant/user entries";
  const std::string no_steps = "Claude Code transcript produced no auditable steps";
  // An opening [ selects the array reader, where damage fails the whole input: in the first array
  // case the closing bracket is column 30, the space 31 and the stray x 32. In the deep array the
  // 128th opening bracket breaks the limit. The no-break space C2 A0 counts as white space, and an
  // assistant message whose id is a number is an entry but gives no step.
  const Case cases[] = {
      {"empty", "", no_entries},
      {"white space only", " \n\t\r\n\xC2\xA0 ", no_entries},
      {"no conversation entries", json_lines({R"({"type":"summary","message":{}})", "[not json"}),
       no_entries},
      {"type of another kind", json_lines({R"({"type":["user"],"message":{}})"}), no_entries},
      {"array with text after it", R"([{"type":"user","message":{}}] x)",
       "Invalid Claude Code transcript JSON array: trailing characters at line 1 column 32"},
      {"lines whose first line is an array", "[1]\n" + user(R"("hi")"),
       "Invalid Claude Code transcript JSON array: trailing characters at line 2 column 1"},
      {"array nested too deep", "[" + std::string(127, '[') + std::string(128, ']'),
       "Invalid Claude Code transcript JSON array: recursion limit exceeded at line 1 column 128"},
      {"user entries only", json_lines({user(R"("hi")"), user("[]")}), no_steps},
      {"assistant without a text id",
       json_lines(
           {R"({"type":"assistant","message":{"id":5,"content":[{"type":"text","text":"x"}]}})"}),
       no_steps},
      {"blank texts and no tool use", json_lines({assistant("m", "[" + text_block(" \\n ") + "]")}),
       no_steps},
  };
  for (const auto& c : cases) {
    auto trace = parse_claude_code_transcript(c.input);
    EXPECT_EQ(error_of(trace), c.message) << c.name;
  }
}

TEST(ClaudeCode, LinesThatAreNotEntriesAreSkipped) {
  // In line form a bad line costs only itself. Passed over here are blank lines, an entry of
  // another type, broken JSON, a line nested 128 deep and a bare number; the same nesting in an
  // array fails the read. Lines may end with or without a carriage return.
  const std::string text = "\n   \n" + std::string(R"({"type":"summary"})") + "\r\n{broken\r\n" +
                           std::string(128, '[') + std::string(128, ']') + "\n" +
                           user(R"("task")") + "\r\n" +
                           assistant("m", "[" + text_block("answer") + "]") + "\r\n" + "42\n";
  Trace trace = read_ok(text);
  ASSERT_EQ(trace.steps.size(), 1u);
  EXPECT_EQ(trace.steps[0].content, "answer");
  EXPECT_EQ(trace.metadata.at("task"), "task");
}

TEST(ClaudeCode, ByteOrderMarkIsSkippedOnce) {
  const std::string body =
      json_lines({user(R"("first prompt")"), assistant("m", "[" + text_block("a") + "]")});
  // If the mark were left on the first line, that entry would not parse and its task would be
  // lost.
  Trace trace = read_ok("\xEF\xBB\xBF" + body);
  EXPECT_EQ(trace.metadata.at("task"), "first prompt");
  // The mark has to go before the test for an opening [, or the array would be read as lines.
  Trace array = read_ok("\xEF\xBB\xBF[" + user(R"("p")") + "," +
                        assistant("m", "[" + text_block("a") + "]") + "]");
  EXPECT_EQ(array.steps.size(), 1u);
  // Only one mark is skipped: a second one makes the first line unreadable.
  Trace twice = read_ok("\xEF\xBB\xBF\xEF\xBB\xBF" + body);
  // The second line still holds a readable assistant entry, so the read succeeds with the prompt
  // missing.
  EXPECT_EQ(twice.metadata.count("task"), 0u);
}

TEST(ClaudeCode, MessageGatheredOverEntries) {
  const std::string usage = R"({"input_tokens":6,"output_tokens":4})";
  const std::string thinking = R"([{"type":"thinking","thinking":"think"}])";
  // Three entries with one id are one message: thinking and text join into a single reasoning
  // step, and the tool use becomes a step of its own.
  Trace trace = read_ok(json_lines({
      assistant("m", thinking, usage),
      assistant("m", "[" + text_block("say") + "]", usage),
      assistant("m", "[" + tool_use("u") + "]", R"({"input_tokens":1000})"),
  }));
  ASSERT_EQ(trace.steps.size(), 2u);
  EXPECT_EQ(trace.steps[0].step_type, StepType::Reasoning);
  EXPECT_EQ(trace.steps[0].content, "think\nsay");
  EXPECT_EQ(trace.steps[1].step_type, StepType::ToolCall);
  // Each usage field is its largest over the entries: input 1000, output 4.
  EXPECT_EQ(step_tokens(trace), (std::vector<std::uint32_t>{502, 502}));
  EXPECT_EQ(trace.total_tokens, 1004u);

  // A tool use listed before the text still comes after the reasoning step.
  Trace reordered =
      read_ok(json_lines({assistant("m", "[" + tool_use("u") + "," + text_block("x") + "]")}));
  ASSERT_EQ(reordered.steps.size(), 2u);
  EXPECT_EQ(reordered.steps[0].step_type, StepType::Reasoning);
  // Ids follow the final order, so the tool use listed first gets 2.
  EXPECT_EQ(reordered.steps[1].id, 2u);
}

// Entries of a streamed message repeat its usage, so adding them up would count it several times.
// With outputs 10, 10, 10, 10 and 299 and input 3 each, the largest values give 299 + 3 = 302,
// where a sum would give 354.
TEST(ClaudeCode, StreamedMessageCountsTheLargestOfEachUsageField) {
  struct Case {
    const char* name;
    std::vector<std::string> usages;  // of successive entries of one message
    std::uint32_t tokens;
  };
  auto out = [](int n) {
    return R"({"input_tokens":3,"output_tokens":)" + std::to_string(n) + "}";
  };
  // In the last case the peaks lie in different entries: 9 + 30 = 39, more than either entry's own
  // total of 10 or 32. A null, empty or non-numeric usage counts as zero and leaves the 12 + 3 =
  // 15 standing.
  const Case cases[] = {
      {"snapshots 10, 10, 10, 10, then 299", {out(10), out(10), out(10), out(10), out(299)}, 302},
      {"equal repeats count once", {out(7), out(7)}, 10},
      {"a later smaller count does not lower it", {out(40), out(5)}, 43},
      {"entries without usage", {out(12), "null", "{}", R"({"output_tokens":"x"})"}, 15},
      {"fields peak in different entries",
       {R"({"input_tokens":9,"output_tokens":1})", R"({"input_tokens":2,"output_tokens":30})"},
       39},
  };
  for (const auto& c : cases) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < c.usages.size(); ++i) {
      entries.push_back(
          assistant("m", "[" + text_block("part " + std::to_string(i)) + "]", c.usages[i]));
    }
    Trace trace = read_ok(json_lines(entries));
    ASSERT_EQ(trace.steps.size(), 1u) << c.name;
    EXPECT_EQ(trace.steps[0].tokens, c.tokens) << c.name;
    EXPECT_EQ(trace.total_tokens, c.tokens) << c.name;
  }
  // Cache creation peaks the same way, and the first main turn still leaves
  // it out while a later message counts it.
  const std::string a = R"({"input_tokens":1,"cache_creation_input_tokens":)";
  Trace cached = read_ok(json_lines({
      assistant("first", "[" + text_block("x") + "]", a + "50}"),
      assistant("second", "[" + text_block("y") + "]", a + "0}"),
      assistant("second", "[" + text_block("z") + "]", a + "20}"),
  }));
  // First message: 1, with its 50 left out. Second: 1 plus the larger of 0 and 20, so 21.
  EXPECT_EQ(step_tokens(cached), (std::vector<std::uint32_t>{1, 21}));
}

// The stand-in Claude Code writes for a failed API call is no model call: no
// step, no tokens, no agent name, and the user texts before it stay the
// context of the call that follows.
TEST(ClaudeCode, SyntheticMessagesAreNoModelCall) {
  const std::string synthetic =
      R"({"type":"assistant","message":{"id":"s1","model":"<synthetic>","usage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":7},"content":[{"type":"text","text":"API Error: 529 overloaded"}]},"isApiErrorMessage":true})";
  const std::string real =
      R"({"type":"assistant","message":{"id":"m1","model":"claude-x","usage":{"input_tokens":2,"cache_creation_input_tokens":10},"content":[{"type":"text","text":"done"}]}})";
  Trace trace = read_ok(json_lines({user(R"("go")"), synthetic, user(R"("try again")"), real}));
  ASSERT_EQ(trace.steps.size(), 1u);
  EXPECT_EQ(trace.steps[0].content, "done");
  EXPECT_EQ(trace.steps[0].input_context, "go\ntry again");
  // The real first turn leaves its cache creation out.
  EXPECT_EQ(step_tokens(trace), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(trace.total_tokens, 2u);
  EXPECT_EQ(trace.agent_name, "claude-code (claude-x)");
  EXPECT_EQ(trace.metadata.at("model"), "claude-x");

  EXPECT_EQ(error_of(parse_claude_code_transcript(json_lines({user(R"("go")"), synthetic}))),
            "Claude Code transcript produced no auditable steps");
}

// A session file as Claude Code writes it: a file-history snapshot and nine
// start-up hook progress lines before the first prompt, a local command
// (/model) with its caveat and output, a stand-in message for a failed API
// call, streamed messages (one entry per content block, the last holding the
// final output count), tool results and a system line.
TEST(ClaudeCode, SessionFileAsWritten) {
  auto trace = parse_claude_code_transcript(test::ingest_fixture("claude_code_session.jsonl"));
  ASSERT_TRUE(trace) << trace.error().chained();
  test::expect_golden_trace("claude_code_session.trace.pretty.json", *trace);
  EXPECT_EQ(trace->agent_name, "claude-code (claude-sonnet-4-5-20250929)");
  EXPECT_EQ(
      trace->metadata.at("task"),
      "The checkout test in tests/test_cart.py fails since yesterday. Find out why and fix it.");
  // The streamed message: input 3 + output 299 over its reasoning step and
  // three tool calls; its cache creation is the first main turn's.
  ASSERT_EQ(trace->steps.size(), 5u);
  // 302 over four steps is 75 each with 2 left over, and the first two steps take one more each.
  // The last step has its own 969, and 302 + 969 = 1271.
  EXPECT_EQ(step_tokens(*trace), (std::vector<std::uint32_t>{76, 76, 75, 75, 969}));
  EXPECT_EQ(trace->total_tokens, 1271u);
  EXPECT_EQ(trace->steps[3].tool_success, false);
}

TEST(ClaudeCode, TokensSplitOverSteps) {
  struct Case {
    const char* name;
    std::string usage;
    std::vector<std::uint32_t> tokens;
  };
  // The remainder goes one token at a time to the earliest steps: 10 = 4 + 3 + 3, and 2 leaves the
  // third step with 0. The sum 4294967295 + 9 stops at the 32-bit maximum before it is split,
  // giving 1431655765 three times.
  const Case cases[] = {
      {"10 over three", R"({"input_tokens":10})", {4, 3, 3}},
      {"2 over three", R"({"output_tokens":2})", {1, 1, 0}},
      {"saturated",
       R"({"input_tokens":4294967295,"output_tokens":9})",
       {1431655765, 1431655765, 1431655765}},
  };
  const std::string content =
      "[" + text_block("a") + "," + tool_use("1") + "," + tool_use("2") + "]";
  for (const auto& c : cases) {
    Trace trace = read_ok(json_lines({assistant("m", content, c.usage)}));
    EXPECT_EQ(step_tokens(trace), c.tokens) << c.name;
  }
}

TEST(ClaudeCode, CacheCreationOfFirstMainTurnLeftOut) {
  const std::string usage =
      R"({"input_tokens":1,"cache_creation_input_tokens":10,"cache_read_input_tokens":100})";
  const std::string side = R"(,"isSidechain":true)";
  const std::string text = "[" + text_block("x") + "]";
  Trace trace = read_ok(json_lines({
      assistant("s", text, usage, side),  // side chain before the first main turn: counted
      assistant("a", text, usage),        // first main turn: left out
      assistant("b", text, usage),        // counted
  }));
  // Counted messages give 1 + 10 = 11 and the first main turn 1; the 100 cache-read tokens count
  // in none. The side-chain message comes first in the file but does not use up the exemption.
  EXPECT_EQ(step_tokens(trace), (std::vector<std::uint32_t>{11, 1, 11}));
  EXPECT_EQ(trace.total_tokens, 23u);
  EXPECT_EQ(trace.steps[0].agent_id, "subagent");
  EXPECT_FALSE(trace.steps[1].agent_id.has_value());
}

// The blank message gives no step, yet its tokens go into the total, so the total can exceed the
// sum of the steps. Adding the 3 tokens of the second message stops at 4294967295 rather than
// wrapping round to 2.
TEST(ClaudeCode, TotalCountsMessagesWithoutSteps) {
  Trace trace = read_ok(json_lines({
      assistant("blank", "[" + text_block("  ") + "]", R"({"input_tokens":4294967295})"),
      assistant("m", "[" + text_block("x") + "]", R"({"output_tokens":3})"),
  }));
  ASSERT_EQ(trace.steps.size(), 1u);
  EXPECT_EQ(trace.steps[0].tokens, 3u);
  EXPECT_EQ(trace.total_tokens, 4294967295u);
}

TEST(ClaudeCode, UsageCounts) {
  struct Json {
    std::string value;
    std::uint32_t count;
  };
  // Counts may be whole numbers or digit texts with an optional plus sign and leading zeros. Minus
  // signs, fractions, exponents, spaces and other kinds give 0. Two limits act differently: beyond
  // 32 bits a count is held at 4294967295, while 18446744073709551616, one past the 64-bit
  // maximum, gives 0.
  const Json values[] = {
      {R"("120")", 120},
      {R"("+7")", 7},
      {R"("007")", 7},
      {"12.5", 0},
      {"-3", 0},
      {"-0", 0},
      {"1e3", 0},
      {R"("1e3")", 0},
      {R"("")", 0},
      {R"("+")", 0},
      {R"("-1")", 0},
      {R"(" 1")", 0},
      {R"("18446744073709551616")", 0},
      {"5000000000", 4294967295u},
      {R"("5000000000")", 4294967295u},
      {"18446744073709551615", 4294967295u},
      {"18446744073709551616", 0},
      {"null", 0},
      {"true", 0},
      {"[1]", 0},
  };
  for (const auto& v : values) {
    auto usage = json::read_json_document(R"({"n":)" + v.value + "}");
    ASSERT_TRUE(usage) << v.value;
    EXPECT_EQ(read_token_count(*usage, "n"), v.count) << v.value;
  }
  // A usage that is no object has no members to read and gives 0.
  auto not_object = json::read_json_document("[5]");
  EXPECT_EQ(read_token_count(*not_object, "n"), 0u);
}

TEST(ClaudeCode, Truncation) {
  const std::string ellipsis = "\u2026";
  // The limit covers the kept text; the ellipsis and the count of dropped characters come on top,
  // so 2003 characters become 2000 plus the mark.
  EXPECT_EQ(truncate_text_chars(std::string(2003, 'a'), 2000),
            std::string(2000, 'a') + ellipsis + "[+3 chars]");
  EXPECT_EQ(truncate_text_chars(std::string(2000, 'a'), 2000), std::string(2000, 'a'));
  std::string e_acute;
  // Each of these characters takes two bytes. A cut at 2000 bytes would keep only half as many, so
  // the case shows that characters are counted.
  for (int i = 0; i < 2001; ++i) e_acute += "\xC3\xA9";
  std::string kept;
  for (int i = 0; i < 2000; ++i) kept += "\xC3\xA9";
  EXPECT_EQ(truncate_text_chars(e_acute, 2000), kept + ellipsis + "[+1 chars]");

  // Reasoning content, tool output and tool error are cut at 2000, the
  // context at 4000; the tool-call content is never cut.
  const std::string long_text(2003, 'r');
  // With its braces and quotes this is 3008 characters, past the 2000 limit for reasoning text and
  // output.
  const std::string long_input = "{\"q\":\"" + std::string(3000, 'q') + "\"}";
  Trace trace = read_ok(json_lines({
      user("\"" + std::string(4005, 'c') + "\""),
      assistant("m", "[" + text_block(long_text) +
                         R"(,{"type":"tool_use","id":"u","name":"n","input":)" + long_input + "}]"),
      user(R"([{"type":"tool_result","tool_use_id":"u","content":")" + std::string(2001, 'o') +
           "\"}]"),
  }));
  ASSERT_EQ(trace.steps.size(), 2u);
  EXPECT_EQ(trace.steps[0].content, std::string(2000, 'r') + ellipsis + "[+3 chars]");
  EXPECT_EQ(trace.steps[0].input_context, std::string(4000, 'c') + ellipsis + "[+5 chars]");
  EXPECT_EQ(trace.steps[1].content, "Call n with " + long_input);
  EXPECT_EQ(trace.steps[1].output, std::string(2000, 'o') + ellipsis + "[+1 chars]");
}

// Results are matched to tool uses by id, whichever comes first, and each case checks what the one
// step ends up with: success, output and error.
TEST(ClaudeCode, ToolResults) {
  struct Case {
    const char* name;
    std::string results;  // user entries placed after the tool use
    std::string before;   // user entries placed before it
    std::optional<bool> success;
    std::optional<std::string> output;
    std::optional<std::string> error;
  };
  auto result = [](const std::string& fields) {
    return user(R"([{"type":"tool_result","tool_use_id":"u")" + fields + "}]");
  };
  // A tool use without a result counts as successful. Empty content leaves the output unset on
  // success, but on failure the error is set to the empty text. is_error is looked at first: if
  // present it hides isError even when it is no boolean. From a list, text blocks and bare strings
  // are joined by newlines, and the image, the empty text and the number drop out.
  const Case cases[] = {
      {"no matching result", "", "", true, std::nullopt, std::nullopt},
      {"text result", result(R"(,"content":"done")"), "", true, "done", std::nullopt},
      {"result before the tool use", "", result(R"(,"content":"early")"), true, "early",
       std::nullopt},
      {"empty result", result(R"(,"content":"")"), "", true, std::nullopt, std::nullopt},
      {"failed with empty content", result(R"(,"is_error":true)"), "", false, std::nullopt, ""},
      {"failed by isError", result(R"(,"isError":true,"content":{"text":"bad"})"), "", false,
       std::nullopt, "bad"},
      {"non-bool is_error hides isError",
       result(R"(,"is_error":"yes","isError":true,"content":"x")"), "", true, "x", std::nullopt},
      {"later result wins",
       result(R"(,"content":"first")") + "\n" + result(R"(,"content":"second")"), "", true,
       "second", std::nullopt},
      {"list content",
       result(
           R"(,"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":""},"b",7])"),
       "", true, "a\nb", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string text = c.before.empty() ? "" : c.before + "\n";
    text += assistant("m", "[" + tool_use("u") + "]") + "\n" + c.results;
    Trace trace = read_ok(text);
    ASSERT_EQ(trace.steps.size(), 1u) << c.name;
    const TraceStep& s = trace.steps[0];
    EXPECT_EQ(s.tool_success, c.success) << c.name;
    EXPECT_EQ(s.output, c.output) << c.name;
    EXPECT_EQ(s.tool_error, c.error) << c.name;
  }
}

TEST(ClaudeCode, ToolUseFields) {
  // Missing and empty are kept apart: use a has no name, b has no input, c has an empty name and
  // an explicit null, and the last has no id.
  Trace trace = read_ok(json_lines({
      assistant("m", R"([{"type":"tool_use","id":"a","input":{"k":[1,2]}},)"
                     R"({"type":"tool_use","id":"b","name":"run"},)"
                     R"({"type":"tool_use","id":"c","name":"","input":null},)"
                     R"({"type":"tool_use","name":"anon"}])"),
      user(R"([{"type":"tool_result","tool_use_id":"","content":"matched"}])"),
  }));
  ASSERT_EQ(trace.steps.size(), 4u);
  // The word tool stands in for a missing name in the content, while tool_name itself stays unset.
  EXPECT_EQ(trace.steps[0].content, R"(Call tool with {"k":[1,2]})");
  EXPECT_FALSE(trace.steps[0].tool_name.has_value());
  EXPECT_EQ(trace.steps[1].content, "Call run with null");
  EXPECT_FALSE(trace.steps[1].tool_params.has_value());
  EXPECT_EQ(trace.steps[2].content, "Call  with null");
  EXPECT_EQ(trace.steps[2].tool_name, "");
  ASSERT_TRUE(trace.steps[2].tool_params.has_value());
  EXPECT_TRUE(trace.steps[2].tool_params->is_null());
  // A tool use without "id" matches the result whose id is the empty text.
  EXPECT_EQ(trace.steps[3].output, "matched");
  std::string written;
  trace.steps[2].write_json(written);
  // A null that was given as the input is written out, not dropped.
  EXPECT_NE(written.find(R"("tool_params":null)"), std::string::npos) << written;
}

TEST(ClaudeCode, TaskAndContext) {
  const std::string text_m = "[" + text_block("x") + "]";
  Trace trace = read_ok(json_lines({
      user(R"("side prompt")", R"(,"isSidechain":true)"),
      user(
          R"([{"type":"tool_result","tool_use_id":"z","content":"r"},{"type":"text","text":" main "}])"),
      assistant("a", text_m),
      user(R"("between entries of a")"),
      assistant("a", "[" + tool_use("u") + "]"),
      user(R"("")"),
      user(R"("")"),
      assistant("b", text_m),
      assistant("c", text_m),
      user(R"("lost")"),
  }));
  // The task is the main chain's first prompt, untrimmed: the side prompt and the tool result are
  // passed over, though both are part of the context.
  EXPECT_EQ(trace.metadata.at("task"), " main ");
  ASSERT_EQ(trace.steps.size(), 4u);
  EXPECT_EQ(trace.steps[0].input_context, "side prompt\nr\n main ");
  EXPECT_FALSE(trace.steps[1].input_context.has_value());  // second step of message a
  // Each message takes the user texts gathered since the previous message began and clears them.
  // The text that arrived between the two entries of a goes to b, and the two empty texts after it
  // add one newline each.
  EXPECT_EQ(trace.steps[2].input_context, "between entries of a\n\n");
  // Message c follows b directly and finds nothing gathered; the text after the last answer goes
  // to no step.
  EXPECT_FALSE(trace.steps[3].input_context.has_value());

  // A blank first prompt still settles the search, so the later text does not become the task.
  Trace blank =
      read_ok(json_lines({user(R"("   ")"), user(R"("later text")"), assistant("a", text_m)}));
  EXPECT_EQ(blank.metadata.count("task"), 0u);
}

// Claude Code's own user entries are not the task: isMeta entries (the
// local-command caveat, a prompt command's expansion) and command markup; a
// session opening with a slash command takes "/name args", unless the
// command ran locally and printed its output.
TEST(ClaudeCode, TaskPassesOverMetaEntriesAndCommandMarkup) {
  struct Case {
    const char* name;
    std::vector<std::string> users;  // entries before the last answer, in order
    std::optional<std::string> task;
  };
  const std::string meta = R"(,"isMeta":true)";
  const std::string caveat = user(
      R"("<local-command-caveat>Caveat: The messages below were generated by the user while running local commands.</local-command-caveat>")",
      meta);
  // The name follows the message here but precedes it in `model`, so the tags must be found in
  // either order.
  const std::string init = user(
      R"("<command-message>init is analyzing your codebase…</command-message>\n<command-name>/init</command-name>")");
  const std::string expansion = user(
      R"([{"type":"text","text":"Please analyze this codebase and create a CLAUDE.md file."}])",
      meta);
  const std::string model = user(
      R"("<command-name>/model</command-name>\n<command-message>model</command-message>\n<command-args>sonnet</command-args>")");
  // Output straight after a command shows that it ran locally and withdraws it as the task.
  const std::string model_output =
      user(R"("<local-command-stdout>Set model to sonnet</local-command-stdout>")");
  // A name without a slash gets one and the arguments are trimmed, so review with PR 12 gives
  // /review PR 12; empty arguments add nothing. Output withdraws only the command it belongs to:
  // /init stays when the output is that of a later /model, and also once the model has answered. A
  // plain prompt is not withdrawn by later output, and text that merely mentions a tag is an
  // ordinary prompt.
  const Case cases[] = {
      {"caveat before the prompt", {caveat, user(R"("fix the build")")}, "fix the build"},
      {"old caveat text",
       {user(R"("Caveat: The messages below were generated by the user")", meta), user(R"("p")")},
       "p"},
      {"prompt command with its expansion", {init, expansion}, "/init"},
      {"command with arguments, name without a slash",
       {user(R"("<command-name>review</command-name><command-args>  PR 12 </command-args>")")},
       "/review PR 12"},
      {"command with empty arguments",
       {user(R"("<command-name>/cost</command-name><command-args></command-args>")")},
       "/cost"},
      {"local command, then the prompt",
       {caveat, model, model_output, user(R"("fix the build")")},
       "fix the build"},
      {"local command only", {caveat, model, model_output}, std::nullopt},
      {"output after a prompt keeps the prompt",
       {user(R"("fix the build")"), model, model_output},
       "fix the build"},
      {"a later command's output keeps the prompt command",
       {init, expansion, model, model_output},
       "/init"},
      {"output after the model answered keeps the command",
       {init, assistant("i", "[" + text_block("on it") + "]"), model_output},
       "/init"},
      {"command markup without a name passed over",
       {user(R"("<command-message>x</command-message>")"), user(R"("then this")")},
       "then this"},
      {"markup inside a content list",
       {user(R"([{"type":"text","text":"<command-name>/plan</command-name>"}])")},
       "/plan"},
      {"text that only mentions markup",
       {user(R"("what does <command-name> mean?")")},
       "what does <command-name> mean?"},
      {"side chain command passed over",
       {user(R"("<command-name>/x</command-name>")", R"(,"isSidechain":true)"), user(R"("main")")},
       "main"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> entries = c.users;
    // An answer is needed at the end, since a transcript without steps fails to read.
    entries.push_back(assistant("a", "[" + text_block("x") + "]"));
    Trace trace = read_ok(json_lines(entries));
    auto it = trace.metadata.find("task");
    std::optional<std::string> task;
    if (it != trace.metadata.end()) task = it->second.get<std::string>();
    EXPECT_EQ(task, c.task) << c.name;
  }
}

TEST(ClaudeCode, SessionIdAndModel) {
  struct Case {
    const char* name;
    std::vector<std::string> extras;  // entry members of successive user entries
    std::string trace_id;
  };
  // The first entry with a text id decides, and the search goes on past entries without one.
  // Within an entry session_id comes before sessionId and hides it even when it is a number: that
  // case skips s2 and takes s3 from the next entry. An empty text is still a text, so it wins over
  // s4.
  const Case cases[] = {
      {"none", {"", ""}, "claude-code-transcript"},
      {"sessionId", {R"(,"sessionId":"s1")"}, "s1"},
      {"session_id before sessionId", {R"(,"sessionId":"s2","session_id":"s1")"}, "s1"},
      {"number hides sessionId",
       {R"(,"session_id":5,"sessionId":"s2")", R"(,"sessionId":"s3")"},
       "s3"},
      {"empty text", {R"(,"session_id":"")", R"(,"session_id":"s4")"}, ""},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& extra : c.extras) text += user(R"("p")", extra) + "\n";
    text += assistant("m", "[" + text_block("x") + "]");
    EXPECT_EQ(read_ok(text).trace_id, c.trace_id) << c.name;
  }

  const std::string text_m = "[" + text_block("x") + "]";
  // The first message that names a model decides, even one without content: a names none, b names
  // m-1, and m-2 comes too late.
  Trace modelled = read_ok(json_lines({
      R"({"type":"assistant","message":{"id":"a","content":[]}})",
      R"({"type":"assistant","message":{"id":"b","model":"m-1","content":[]}})",
      R"({"type":"assistant","message":{"id":"c","model":"m-2","content":[{"type":"text","text":"x"}]}})",
  }));
  EXPECT_EQ(modelled.agent_name, "claude-code (m-1)");
  EXPECT_EQ(modelled.metadata.at("model"), "m-1");
}

}  // namespace
}  // namespace kf
