// The host transcript readers: the record reader, the usage and text
// helpers, the Codex and Gemini state machines and the Claude Code relay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_document.h"
#include "core/json/json_writer.h"
#include "ingest/ingest_test_util.h"
#include "ingest/json_access.h"
#include "ingest/parse_trace.h"
#include "ingest/transcript_records.h"
#include "platform/files.h"

namespace kf::ingest {
namespace {

using test::json_lines;
using test::step_tokens;

// The result is unwrapped without a check, so callers must pass valid JSON. Rows that are meant to
// fail go to the reader under test instead.
JsonValue json(std::string_view text) { return json::read_json_document(text).value(); }

// Uses EXPECT, not ASSERT, because GoogleTest's ASSERT macros need a function that returns void.
// On failure the test goes on with an empty transcript, so a caller must ASSERT the number of
// steps before it indexes them. Tests that expect an error call normalize_transcript directly.
NormalizedTranscript normalize(TraceFormat format, const std::string& text) {
  auto out = normalize_transcript(text, format);
  EXPECT_TRUE(out) << (out ? "" : out.error().chained());
  return out.value_or(NormalizedTranscript{});
}

// The payload is spliced in as raw JSON, so it must be one complete JSON value. A broken payload
// makes the whole line invalid, and the reader would skip it with a warning.
std::string codex_item(const std::string& payload) {
  return R"({"type":"response_item","payload":)" + payload + "}";
}
// The same splice as codex_item in the other envelope. The two kinds are read differently: items
// carry messages and calls, events carry prompts, token counts and exit codes.
std::string codex_event(const std::string& payload) {
  return R"({"type":"event_msg","payload":)" + payload + "}";
}
// The text goes between the quotes unescaped, so it must hold no quote, backslash or control
// character. Text that needs escaping has to go through the JSON writer, as codex_output does.
std::string codex_assistant(const std::string& text) {
  return codex_item(
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")" + text +
      R"("}]})");
}
// The number is a running total for the session, not an increment. Several of these records in one
// transcript are therefore not to be added up.
std::string codex_total(int total) {
  return codex_event(R"({"type":"token_count","info":{"total_token_usage":{"total_tokens":)" +
                     std::to_string(total) + "}}}");
}

// The name is relative to the agent directory of the test data, whose root the build supplies as a
// string macro. A missing file is not handled here, because the read result is unwrapped at once.
std::string fixture(const std::string& name) {
  return platform::read_file(std::string(KF_TEST_DATA_DIR) + "/agent/" + name).value();
}

TEST(TranscriptRecords, ShapesAndFailures) {
  // A text is tried as a whole before it is split into lines. The last row shows the difference:
  // two documents in a row are not one value, so the three lines of the first are skipped and the
  // one-line second is the single record. Blank lines, as in the CRLF row, count neither as
  // records nor as skipped.
  const struct {
    std::string text;
    std::size_t records;
    std::size_t skipped;
    // Empty means that the read must succeed. Otherwise it is the exact outer message, and the two
    // counts of the row are not looked at.
    std::string error;
  } cases[] = {
      {"  \n\t", 0, 0, "transcript is empty"},
      {R"( [1, {"a":2}, "x"] )", 3, 0, ""},
      {"[1,", 0, 0, "transcript JSON array is invalid"},
      {R"(  {"type":"x"}  )", 1, 0, ""},
      {"{\"a\":1}\r\n\r\nnot json\n  {\"b\":2}  \n", 2, 1, ""},
      {"nope\nstill nope\n", 0, 0, "transcript contains no valid JSON records"},
      // One line that does not parse as a whole is split and skipped.
      {"{} {}", 0, 0, "transcript contains no valid JSON records"},
      // One document over many lines is one record, not lines to skip.
      {"{\n  \"a\": 1,\n  \"b\": [\n    2\n  ]\n}\n", 1, 0, ""},
      {"{\n  \"a\": 1\n}\n{\"b\": 2}\n", 1, 3, ""},
  };
  for (const auto& c : cases) {
    auto out = read_transcript_records(c.text);
    // A failed read has no records to count, so an error row ends here before the value is
    // dereferenced.
    if (!c.error.empty()) {
      ASSERT_FALSE(out) << c.text;
      EXPECT_EQ(out.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(out) << c.text << ": " << out.error().chained();
    EXPECT_EQ(out->records.size(), c.records) << c.text;
    EXPECT_EQ(out->skipped, c.skipped) << c.text;
  }
  auto invalid = read_transcript_records("[1,");
  // The outer message names only the kind of input that failed. A chain longer than one shows that
  // the parser's own error was kept beneath it.
  EXPECT_GT(invalid.error().chain().size(), 1u) << "the parse error is the cause";
}

// An explicit total wins over the sum of the parts, so input 10, output 5 and total 12 give 12. A
// total that is negative or fractional is passed over and the parts are summed: 1.5 with input 2
// and cached 3 gives 5. Numeric strings count, with a leading plus allowed. Values and sums above
// 32 bits stop at 4294967295 and do not wrap around.
TEST(TranscriptHelpers, TokenUsage) {
  const struct {
    std::string usage;
    // No value means that nothing usable was found, which callers must be able to tell from a
    // count.
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {R"({"input":10,"output":5})", 15},
      {R"({"input":10,"output":5,"total":12})", 12},
      {R"({"total_tokens":"-3","input":10,"output":5})", 15},
      {R"({"total_tokens":"+42","total":7})", 42},
      {R"({"totalTokenCount":9})", 9},
      {R"({"total_tokens":1.5,"input_tokens":2,"cached_input_tokens":3})", 5},
      {R"({"total_tokens":99999999999})", 4294967295u},
      {R"({"input_tokens":4294967295,"output_tokens":4294967295})", 4294967295u},
      {R"({"input":-1,"output":"x"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_token_usage(json(c.usage)), c.expected) << c.usage;
  }
}

TEST(TranscriptHelpers, BlockTextOutputTextAndTruncation) {
  // A string on its own is returned untouched, including its outer spaces. Blankness matters just
  // for the parts of an array or object.
  EXPECT_EQ(collect_block_text(json(R"("  as is  ")")), "  as is  ");
  // The blank string and the number drop out, and the nested content array is flattened, so no
  // empty lines appear between the joined parts.
  EXPECT_EQ(collect_block_text(json(R"(["a", " ", {"text":"b"}, 3, {"content":[{"text":"c"}]}])")),
            "a\nb\nc");
  // The blank summary_text is left out, and the remaining members are joined with one newline
  // each.
  EXPECT_EQ(collect_block_text(
                json(R"({"text":"t","summary_text":" ","subject":"s","description":"d"})")),
            "t\ns\nd");
  EXPECT_EQ(collect_block_text(json(R"({"other":"x"})")), "");
  EXPECT_EQ(tool_output_text(json("42")), "42");
  // An empty string gives its JSON form, two quotes, while null gives no text. This keeps a tool
  // that returned an empty output apart from one that returned nothing.
  EXPECT_EQ(tool_output_text(json(R"("")")), R"("")");
  EXPECT_EQ(tool_output_text(json(R"({"exit":0})")), R"({"exit":0})");
  EXPECT_EQ(tool_output_text(json("null")), "");

  // Each accented letter takes two bytes, so this text has 2001 characters in 2003 bytes. A cut by
  // bytes would split the first accented letter at byte 2000; a cut by characters keeps it whole
  // and reports one character left out.
  const std::string long_text = std::string(1999, 'a') + "\xc3\xa9\xc3\xa9";  // 2001 characters
  EXPECT_EQ(truncate_chars(long_text, 2000), std::string(1999, 'a') + "\xc3\xa9...[+1 chars]");
  // A text exactly at the limit is returned unchanged and gets no marker.
  EXPECT_EQ(truncate_chars(std::string(2000, 'b'), 2000), std::string(2000, 'b'));
  EXPECT_EQ(truncate_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9...[+1 chars]");
}

// The cut compact text is the whole compact text truncated, wherever the
// cut falls: in a long string, among escapes and multi-byte characters, in a
// number, between members, or past the end.
TEST(TranscriptHelpers, ToolOutputCutEqualsTruncatingTheWholeText) {
  // In this raw string the backslashes are JSON escapes that the parser decodes later. They cover
  // short escapes, a control character, characters of two and three bytes and a surrogate pair,
  // which is one character made of two escapes.
  const std::string code =
      R"(int main() {\n  return \"x\\y\";\t\u0001 \u00e9\u4e2d\ud83d\ude00\n})";
  // 400 copies make the text far longer than the 2000 limit below, yet shorter than 100000, so the
  // same value tests both a deep cut and no cut.
  std::string long_code;
  for (int i = 0; i < 400; ++i) long_code += code;
  const std::vector<std::string> values = {
      R"([{"functionResponse":{"id":"read_1","name":"read_file","response":{"output":")" +
          long_code + R"("}}}])",
      R"({"exit":0,"out":")" + long_code + R"(","z":[1,-2,3.5,true,null,{"k":"v"}]})",
      R"([12345678901234567890,-9223372036854775807,1.5e-7,"ééé",{}])",
      R"({"a":"short"})",
      R"([[],[[]],{"":""}])",
  };
  for (const std::string& text : values) {
    const JsonValue value = json(text);
    // The slow path serves as the reference: the whole text is built and then truncated. The cut
    // function has to agree with it byte for byte, including the marker with the number of
    // characters left out, so it must still count what it does not return.
    const std::string whole = tool_output_text(value);
    // The small limits fall among the opening brackets, keys and short numbers, where an error of
    // one character would show. Zero tests a cut before the first character.
    for (const std::size_t max : {0, 1, 2, 3, 5, 7, 10, 25, 40, 64, 100, 2000, 100000}) {
      EXPECT_EQ(tool_output_text_cut(value, max), truncate_chars(whole, max))
          << text.substr(0, 40) << " cut at " << max;
    }
  }
  // Texts that are not compact JSON are cut as texts.
  EXPECT_EQ(tool_output_text_cut(json(R"("ééé")"), 2), "\xc3\xa9\xc3\xa9...[+1 chars]");
  EXPECT_EQ(tool_output_text_cut(json("null"), 10), "");
}

TEST(CodexRollout, AgentMessagesOnlyBecomeTextSteps) {
  const auto n = normalize(TraceFormat::Codex,
                           json_lines({codex_event(R"({"type":"user_message","message":"do it"})"),
                                       codex_event(R"({"type":"agent_message","message":"first"})"),
                                       codex_event(R"({"type":"agent_message","message":""})")}));
  // The user message makes no step of its own, while the empty agent message does.
  ASSERT_EQ(n.trace.steps.size(), 2u);
  EXPECT_EQ(n.trace.steps[0].content, "first");
  // The prompt goes to the first step after it and is then used up, which is why the second step
  // below has no input context.
  EXPECT_EQ(n.trace.steps[0].input_context, "do it");
  EXPECT_EQ(n.trace.steps[1].content, "");
  EXPECT_EQ(n.trace.steps[1].input_context, std::nullopt);
  EXPECT_EQ(n.trace.metadata.at("task"), "do it");
  // Without a session record that gives an id, a fixed name stands in for the trace id.
  EXPECT_EQ(n.trace.trace_id, "codex-transcript");

  // A valid record that leads to no step is an error, not an empty trace.
  auto none = normalize_transcript(R"({"type":"session_meta"})", TraceFormat::Codex);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Codex transcript produced no auditable response items");
}

TEST(CodexRollout, SessionTotalIsTheLargestAndIsDistributed) {
  // 100, 250, 180: the largest counts; 250 over 4 steps.
  const auto n = normalize(
      TraceFormat::Codex,
      json_lines({codex_total(100), codex_assistant("a"), codex_total(250), codex_assistant("b"),
                  codex_assistant("c"), codex_total(180), codex_assistant("d")}));
  // The last report is 180, but a running total cannot have shrunk, so the largest value is kept.
  EXPECT_EQ(n.trace.total_tokens, 250u);
  // 250 over 4 steps is 62 each with 2 left over, and the first two steps take one more each. The
  // steps therefore add up to the session total exactly.
  EXPECT_EQ(step_tokens(n.trace), (std::vector<std::uint32_t>{63, 63, 62, 62}));
  EXPECT_EQ(n.warnings, std::vector<std::string>{"token_distribution_estimated"});

  const auto ten =
      normalize(TraceFormat::Codex,
                json_lines({codex_assistant("a"), codex_assistant("b"), codex_assistant("c"),
                            codex_assistant("d"), codex_total(10)}));
  // 10 over 4 is 2 with 2 left over, so the same rule gives 3, 3, 2, 2.
  EXPECT_EQ(step_tokens(ten.trace), (std::vector<std::uint32_t>{3, 3, 2, 2}));
  EXPECT_EQ(ten.trace.metadata.at("token_accounting"),
            "provider-reported session total; per-step distribution estimated");

  const auto one =
      normalize(TraceFormat::Codex, json_lines({codex_assistant("a"), codex_total(10)}));
  // With a single step the whole total belongs to it. Nothing is estimated, so there is no warning
  // either.
  EXPECT_EQ(step_tokens(one.trace), std::vector<std::uint32_t>{10});
  EXPECT_TRUE(one.warnings.empty());

  // Only the last usage is usable.
  const auto last = normalize(
      TraceFormat::Codex,
      json_lines(
          {codex_assistant("a"),
           codex_event(
               R"({"type":"token_count","info":{"total_token_usage":{"total":"x"},"last_token_usage":{"input":7}}})")}));
  // The total usage holds nothing but text that is no number, so the reader falls back to the last
  // usage, whose input alone gives 7.
  EXPECT_EQ(last.trace.total_tokens, 7u);

  // Three ways to have no usage: a blank line, a total of zero and a null info object. A reported
  // zero is treated like a missing report, and the blank line adds no warning about skipped
  // records.
  for (const std::string& usage :
       {std::string(), codex_total(0), codex_event(R"({"type":"token_count","info":null})")}) {
    const auto missing = normalize(TraceFormat::Codex, json_lines({codex_assistant("a"), usage}));
    EXPECT_EQ(missing.warnings, std::vector<std::string>{"missing_provider_usage"}) << usage;
    EXPECT_EQ(missing.trace.total_tokens, 0u);
    EXPECT_EQ(missing.trace.steps[0].tokens, 0u);
    EXPECT_EQ(missing.trace.metadata.at("token_accounting"),
              "provider usage missing; no character-count estimate used");
  }

  const auto skipped =
      normalize(TraceFormat::Codex, json_lines({codex_assistant("a"), "{broken", codex_total(5)}));
  // The total of 5 falls on one step, so the broken line is the sole cause of a warning.
  EXPECT_EQ(skipped.warnings, std::vector<std::string>{"invalid_transcript_records_skipped"});
}

// Outputs find their call by identifier, not by position. The records mix call_id and id, parsed
// and unparsed arguments, and the two spellings of the error flag, so that each step below checks
// a different path.
TEST(CodexRollout, ToolCallsAndTheirOutputs) {
  const auto n = normalize(
      TraceFormat::Codex,
      json_lines({
          codex_item(
              R"({"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]})"),
          codex_item(
              R"({"type":"function_call","name":"shell","arguments":"{\"cmd\":[\"ls\"]}","call_id":"c1"})"),
          codex_item(R"({"type":"function_call_output","call_id":"c1","output":"a.txt"})"),
          codex_item(
              R"({"type":"function_call","name":"shell","arguments":"not json","call_id":"c2"})"),
          codex_item(R"({"type":"function_call_output","call_id":"c2","output":""})"),
          codex_item(R"({"type":"local_shell_call","action":{"command":["pwd"]},"id":"c3"})"),
          codex_item(
              R"({"type":"local_shell_call_output","id":"c3","output":{"is_error":true,"text":"denied"}})"),
          codex_item(R"({"type":"web_search_call","call_id":7})"),
          codex_item(R"({"type":"function_call_output","call_id":"never","output":"x"})"),
          codex_item(
              R"({"type":"custom_tool_call","name":"apply_patch","input":null,"call_id":"c4"})"),
          codex_item(
              R"({"type":"custom_tool_call_output","call_id":"c4","output":{"isError":"yes","content":[{"text":"ok"}]}})"),
      }));
  const auto& s = n.trace.steps;
  // Five calls give five steps. The user message, the outputs and the output for the unknown
  // identifier "never" add none.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].step_type, StepType::ToolCall);
  EXPECT_EQ(s[0].content, "Call shell with provided arguments");
  // Codex sends the arguments as a string that itself holds JSON, and the reader parses that inner
  // text. When it does not parse, as in the next call, the string is kept as it came.
  EXPECT_EQ(s[0].tool_params, json(R"({"cmd":["ls"]})"));
  EXPECT_EQ(s[0].input_context, "go");
  EXPECT_EQ(s[0].tool_success, true);
  EXPECT_EQ(s[0].output, "a.txt");
  EXPECT_EQ(s[1].tool_params, JsonValue("not json"));
  EXPECT_EQ(s[1].input_context, std::nullopt);
  // The output was an empty string, so it is recorded as two quotes and the step still counts as
  // answered.
  EXPECT_EQ(s[1].output, R"("")");
  EXPECT_EQ(s[2].tool_name, "local_shell_call");
  // This kind of call has no arguments member, so its action becomes the parameters. It is matched
  // through id, since it carries no call_id.
  EXPECT_EQ(s[2].tool_params, json(R"({"command":["pwd"]})"));
  // The flag inside the output object marks the failure. The text then goes to the error and the
  // output stays absent, so a step holds one of the two.
  EXPECT_EQ(s[2].tool_success, false);
  EXPECT_EQ(s[2].tool_error, "denied");
  EXPECT_EQ(s[2].output, std::nullopt);
  // A non-text call_id gives no identifier: no output can reach the step.
  EXPECT_EQ(s[3].tool_name, "web_search_call");
  EXPECT_EQ(s[3].tool_params, std::nullopt);
  EXPECT_EQ(s[3].tool_success, std::nullopt);
  // A null input is present: the parameters are null, not absent.
  EXPECT_EQ(s[4].tool_params, JsonValue(nullptr));
  // The flag is the string "yes", not the boolean true, so it does not mark the call as failed.
  EXPECT_EQ(s[4].tool_success, true);
  EXPECT_EQ(s[4].output, "ok");
  // Step ids count from 1 in order without gaps, whatever identifiers the calls had.
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].id, i + 1);
}

// The arguments are the string "{}", an object once parsed. The id is pasted unescaped, so keep it
// to plain characters.
std::string codex_call(const std::string& id) {
  return codex_item(
      R"({"type":"function_call","name":"exec_command","arguments":"{}","call_id":")" + id +
      R"("})");
}
// The output is written by the JSON writer because the sample outputs hold newlines and quotes,
// which would break the line if they were pasted in.
std::string codex_output(const std::string& id, const std::string& output) {
  return codex_item(R"({"type":"function_call_output","call_id":")" + id + R"(","output":)" +
                    json::to_compact_text(JsonValue(output)) + "}");
}
// The event has a fixed text, "boom", that differs from the sample outputs. A test can thus tell
// whether a step took its text from the event or from the output record.
std::string codex_exec_end(const std::string& id, int exit_code) {
  return codex_event(R"({"type":"exec_command_end","call_id":")" + id +
                     R"(","stdout":"","stderr":"boom","aggregated_output":"boom","exit_code":)" +
                     std::to_string(exit_code) + "}");
}

TEST(CodexRollout, ExitCodesDecideToolSuccess) {
  const std::string exited2 =
      "Chunk ID: de4b53\nWall time: 4.1 seconds\nProcess exited with code 2\nOutput:\nrg: none\n";
  // Here the command is still running and prints no exit code, so only an end event can show how
  // it finished.
  const std::string running = "Chunk ID: 1\nProcess running with session ID 7\nOutput:\n";
  const std::string exited0 = "Process exited with code 0\n";
  const std::string shell1 = "Exit code: 1\nWall time: 0.2 seconds\nOutput:\nx";
  // The header ends at the "Output:" line, and what follows was printed by the command itself. The
  // code 0 in the header counts and the 3 below it does not.
  const std::string own3 = "Exit code: 0\nOutput:\nProcess exited with code 3\n";
  // The output is a string that holds a JSON object, and the exit code sits in its metadata. The
  // whole string still becomes the step's text.
  const std::string json127 = R"({"output":"x","metadata":{"exit_code":127}})";
  const std::string call = codex_call("c");
  // The exit code of an end event outranks the printed one, whether the event comes before or
  // after the output. The text comes from the output record when there is one and from the event
  // otherwise. An end event for call "d" leaves call "c" alone, and an output without any code
  // counts as success.
  const struct {
    std::string name;
    std::vector<std::string> records;
    std::optional<bool> success;
    std::string text;  // the error text, else the output text
  } cases[] = {
      {"end event code 2",
       {call, codex_exec_end("c", 2), codex_output("c", running)},
       false,
       running},
      {"end event after the output",
       {call, codex_output("c", running), codex_exec_end("c", 2)},
       false,
       running},
      {"end event only", {call, codex_exec_end("c", 1)}, false, "boom"},
      {"end event code 0 wins over the printed code",
       {call, codex_exec_end("c", 0), codex_output("c", exited2)},
       true,
       exited2},
      {"printed code 2", {call, codex_output("c", exited2)}, false, exited2},
      {"printed code 0", {call, codex_output("c", exited0)}, true, exited0},
      {"shell header", {call, codex_output("c", shell1)}, false, shell1},
      {"the command's own output is not the header", {call, codex_output("c", own3)}, true, own3},
      {"output as a JSON object", {call, codex_output("c", json127)}, false, json127},
      {"an end event of another call",
       {call, codex_exec_end("d", 2), codex_output("c", "ok")},
       true,
       "ok"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> records = c.records;
    records.push_back(codex_assistant("done"));
    const auto n = normalize(TraceFormat::Codex, json_lines(records));
    // One step for the call and one for the closing message: end events and outputs change a step
    // but add none.
    ASSERT_EQ(n.trace.steps.size(), 2u) << c.name;
    const TraceStep& step = n.trace.steps[0];
    EXPECT_EQ(step.tool_success, c.success) << c.name;
    // Compares an optional with false, so an absent value would take the other branch.
    if (c.success == false) {
      EXPECT_EQ(step.tool_error, c.text) << c.name;
      EXPECT_EQ(step.output, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(step.output, c.text) << c.name;
      EXPECT_EQ(step.tool_error, std::nullopt) << c.name;
    }
  }
}

// Lines are read without the reasoning items' encrypted content; the same
// records as one JSON array are read whole. Both give the same trace, and a
// line is skipped exactly when it is no JSON value.
TEST(CodexRollout, LinesGiveWhatValueTreesGive) {
  // The encrypted content appears where it can be dropped and where it merely shares the name: in
  // the session record, at the top level, as a string with escapes, as a nested object and twice
  // in one item. A reader that skips it must still find the end of each form and the members after
  // it.
  const std::vector<std::string> records = {
      R"({"type":"session_meta","payload":{"id":"r-1","encrypted_content":"top"},"encrypted_content":"x"})",
      codex_event(R"({"type":"user_message","message":"go"})"),
      codex_item(
          R"({"type":"reasoning","summary":[{"type":"summary_text","text":"think"}],"encrypted_content":"gAAAA\u00e9\n","content":null})"),
      codex_item(
          R"({"type":"reasoning","encrypted_content":{"nested":[1,2]},"summary":[{"type":"summary_text","text":"again"}],"encrypted_content":7})"),
      codex_item(
          R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"ls\"]}","call_id":"c1"})"),
      codex_item(
          R"({"type":"function_call_output","call_id":"c1","output":"Exit code: 1\nOutput:\nno"})"),
      codex_total(50),
  };
  std::string array = "[";
  // A size of 1 means that just the opening bracket is there, so the first record gets no comma
  // before it.
  for (const std::string& r : records) array += (array.size() == 1 ? "" : ",") + r;
  array += "]";
  const auto lines = normalize(TraceFormat::Codex, json_lines(records));
  const auto trees = normalize(TraceFormat::Codex, array);
  EXPECT_EQ(lines.trace, trees.trace);
  EXPECT_EQ(lines.warnings, trees.warnings);
  // Two reasoning items and one call. The call's failure, checked below, comes from the exit code
  // printed in its output.
  ASSERT_EQ(lines.trace.steps.size(), 3u);
  EXPECT_EQ(lines.trace.trace_id, "r-1");
  EXPECT_EQ(lines.trace.steps[2].tool_success, false);

  // The faults sit inside the content that is not kept: a bad escape, a lone surrogate, a trailing
  // comma and a byte that is not UTF-8. Skipping a value must not mean accepting it unchecked. The
  // last line is valid and guards against skipping too much.
  for (const std::string& line : {
           codex_item(R"({"type":"reasoning","encrypted_content":"a\qb","summary":"s"})"),
           codex_item(R"({"type":"reasoning","encrypted_content":"\ud800","summary":"s"})"),
           codex_item(R"({"type":"reasoning","encrypted_content":[1,],"summary":"s"})"),
           codex_item("{\"type\":\"reasoning\",\"encrypted_content\":\"\xff\",\"summary\":\"s\"}"),
           codex_item(R"({"type":"reasoning","encrypted_content":"ok","summary":"s"})"),
       }) {
    // The full JSON reader decides what counts as valid, so the test has no expectations of its
    // own to keep in step.
    const bool reads = json::read_json_document(line).has_value();
    // The valid reasoning record comes first so that the transcript still has a step when the line
    // under test is skipped. Otherwise normalization would fail as a whole.
    const auto n = normalize(TraceFormat::Codex, json_lines({records[2], line}));
    // front() needs at least one warning. There is one in both cases, since no record here reports
    // usage, and the name of the skip warning sorts ahead of the missing usage one.
    EXPECT_EQ(n.warnings.front() == "invalid_transcript_records_skipped", !reads) << line;
  }
}

TEST(CodexRollout, TheTaskIsTheUsersPrompt) {
  const auto user_item = [](const std::string& parts) {
    return codex_item(R"({"type":"message","role":"user","content":[)" + parts + "]}");
  };
  // One message with two parts, both context that the host wrote and not the user. It must be
  // passed over for the task as well as for the input context.
  const std::string injected = user_item(
      R"({"type":"input_text","text":"# AGENTS.md instructions for /repo\n\n<INSTRUCTIONS>\n)"
      R"(use rg\n</INSTRUCTIONS>"},)"
      R"({"type":"input_text","text":"<environment_context>\n  <cwd>/repo</cwd>\n)"
      R"(</environment_context>"})");
  // Another form of injected instructions, wrapped in a different tag and alone in its message.
  const std::string older = user_item(
      R"({"type":"input_text","text":"<user_instructions>\nbe brief\n</user_instructions>"})");
  const std::string prompt_item = user_item(R"({"type":"input_text","text":"list files"})");
  const struct {
    std::string name;
    std::vector<std::string> records;
    // The task is the first prompt of the session, while the context is the latest prompt before
    // the step. The first row tells them apart: "show tools" is the task and "and more" the
    // context.
    std::string task, context;
  } cases[] = {
      {"the user_message event",
       {injected, codex_event(R"({"type":"user_message","message":"show tools"})"),
        codex_event(R"({"type":"user_message","message":"and more"})")},
       "show tools",
       "and more"},
      {"the event over an earlier prompt item",
       {prompt_item, injected, codex_event(R"({"type":"user_message","message":"show tools"})")},
       "show tools",
       "show tools"},
      {"without events, the first prompt item",
       {older, injected, prompt_item},
       "list files",
       "list files"},
      {"of a prompt an IDE wrote, its request",
       {codex_event(R"({"type":"user_message","message":"# Context from my IDE setup:\n\n)"
                    R"(## Open tabs:\n- a.py\n\n## My request for Codex:\ncheck a.py\n"})")},
       "check a.py",
       "# Context from my IDE setup:\n\n## Open tabs:\n- a.py\n\n## My request for Codex:\ncheck "
       "a.py\n"},
      {"an IDE context without a request stays whole",
       {user_item(R"({"type":"input_text","text":"# Context from my IDE setup:\n- a.py"})")},
       "# Context from my IDE setup:\n- a.py",
       "# Context from my IDE setup:\n- a.py"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> records = c.records;
    // A call at the end gives the transcript a step that can carry the input context.
    records.push_back(codex_call("c"));
    const auto n = normalize(TraceFormat::Codex, json_lines(records));
    // For an IDE prompt the task is just the text under the request heading, trimmed of its
    // newline, while the input context below keeps the prompt as it was sent.
    EXPECT_EQ(n.trace.metadata.at("task"), c.task) << c.name;
    ASSERT_FALSE(n.trace.steps.empty()) << c.name;
    EXPECT_EQ(n.trace.steps[0].input_context, c.context) << c.name;
  }
  // Injected context alone is no task.
  const auto none = normalize(TraceFormat::Codex, json_lines({injected, codex_assistant("hi")}));
  // The key is absent, not present with an empty value.
  EXPECT_EQ(none.trace.metadata.count("task"), 0u);
  EXPECT_EQ(none.trace.steps[0].input_context, std::nullopt);
}

TEST(CodexRollout, TheFixture) {
  const auto n = normalize(TraceFormat::Codex, fixture("codex_rollout.jsonl"));
  EXPECT_EQ(n.format, "codex-rollout");
  EXPECT_EQ(n.trace.trace_id, "codex-fixture-session");
  EXPECT_EQ(n.trace.agent_name, "codex");
  EXPECT_EQ(n.trace.metadata.at("model"), "demo-coder-1");
  EXPECT_EQ(n.trace.metadata.at("source"), "codex-rollout-transcript");
  ASSERT_EQ(n.trace.steps.size(), 7u);
  // 5960 over 7 steps does not divide evenly and is shared out by the rule tested above, hence the
  // estimate warning below.
  EXPECT_EQ(n.trace.total_tokens, 5960u);
  EXPECT_EQ(n.trace.steps[0].input_context,
            "The date parser test fails on leap years; please fix it.");
  EXPECT_EQ(n.trace.steps[4].tool_name, "apply_patch");
  EXPECT_EQ(n.warnings, std::vector<std::string>{"token_distribution_estimated"});
}

// The id and text are pasted unescaped. The fixed total of 4 gives each message its own usage.
std::string gemini_message(const std::string& id, const std::string& text) {
  return R"({"id":")" + id + R"(","type":"gemini","content":")" + text +
         R"(","tokens":{"total":4}})";
}

TEST(GeminiSession, RewindsReplacementsAndSets) {
  std::vector<std::string> five;
  // The id doubles as the content, so the checks can read off which messages are left.
  for (const char* id : {"a", "b", "c", "d", "e"}) five.push_back(gemini_message(id, id));
  auto rewound = five;
  rewound.push_back(R"({"$rewindTo":"c"})");
  auto n = normalize(TraceFormat::Gemini, json_lines(rewound));
  // The rewind removes its target too, not just what follows it: "c", "d" and "e" go, "a" and "b"
  // stay.
  ASSERT_EQ(n.trace.steps.size(), 2u);
  EXPECT_EQ(n.trace.steps[1].content, "b");

  auto unknown = five;
  // An id that is not in the list clears the whole list, so just the message sent after the rewind
  // remains.
  unknown.push_back(R"({"$rewindTo":"zz"})");
  unknown.push_back(gemini_message("f", "after"));
  n = normalize(TraceFormat::Gemini, json_lines(unknown));
  ASSERT_EQ(n.trace.steps.size(), 1u);
  EXPECT_EQ(n.trace.steps[0].content, "after");

  // A rewind forgets the ids it removed: "c" comes back at the end.
  auto again = five;
  // This leaves "a" alone. The new "c" is then appended, while the new "a" takes the place of the
  // old one, so "a2" comes first although it arrived last.
  again.push_back(R"({"$rewindTo":"b"})");
  again.push_back(gemini_message("c", "c2"));
  again.push_back(gemini_message("a", "a2"));
  n = normalize(TraceFormat::Gemini, json_lines(again));
  ASSERT_EQ(n.trace.steps.size(), 2u);
  EXPECT_EQ(n.trace.steps[0].content, "a2");
  EXPECT_EQ(n.trace.steps[1].content, "c2");

  // Messages nested in a session record and later single lines share one list, so the line with id
  // "a" replaces the nested message in its old position.
  n = normalize(TraceFormat::Gemini,
                json_lines({R"({"sessionId":"s-1","messages":[)" + gemini_message("a", "one") +
                                "," + gemini_message("b", "two") + "]}",
                            gemini_message("a", "replaced")}));
  EXPECT_EQ(n.trace.trace_id, "s-1");
  ASSERT_EQ(n.trace.steps.size(), 2u);
  EXPECT_EQ(n.trace.steps[0].content, "replaced");

  // A $set with messages replaces the list instead of adding to it, and the same record can set
  // the session id.
  n = normalize(TraceFormat::Gemini, json_lines({gemini_message("a", "gone"),
                                                 R"({"$set":{"sessionId":"s-2","messages":[)" +
                                                     gemini_message("b", "kept") + "]}}"}));
  EXPECT_EQ(n.trace.trace_id, "s-2");
  ASSERT_EQ(n.trace.steps.size(), 1u);
  EXPECT_EQ(n.trace.steps[0].content, "kept");

  // A user message makes no step, so a transcript with nothing else is an error.
  auto empty = normalize_transcript(R"({"id":"u","type":"user"})", TraceFormat::Gemini);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Gemini CLI transcript produced no auditable messages");
}

TEST(GeminiSession, ToolCallsTokensAndWarnings) {
  const auto n = normalize(
      TraceFormat::Gemini,
      json_lines({
          R"({"id":"u1","type":"user","content":[{"text":"fix it"}]})",
          R"({"id":"g1","type":"gemini","model":"m-1","thoughts":[{"subject":"S","description":"D"}],"content":"text","toolCalls":[{"name":"read","args":"{\"p\":1}","result":"body","status":"success"},{"args":{"q":2},"result":{"out":"x"},"status":"Cancelled"}],"tokens":{"total":9}})",
          R"({"id":"g2","type":"gemini","content":"two","toolCalls":[{"name":"t"}],"tokens":{"input":3,"output":2}})",
          R"({"id":"g3","type":"gemini","content":"zero","tokens":{}})",
          "garbage",
      }));
  const auto& s = n.trace.steps;
  // A message gives one step for its text and one for each tool call: 3 from g1, 2 from g2 and 1
  // from g3.
  ASSERT_EQ(s.size(), 6u);
  // The subject and description of the thoughts come before the message text, in one step.
  EXPECT_EQ(s[0].content, "S\nD\ntext");
  EXPECT_EQ(s[0].input_context, "fix it");
  EXPECT_EQ(s[1].tool_params, JsonValue("{\"p\":1}")) << "Gemini arguments are not parsed";
  EXPECT_EQ(s[1].output, "body");
  EXPECT_EQ(s[1].tool_success, true);
  // A call without a name gets the general name "tool".
  EXPECT_EQ(s[2].tool_name, "tool");
  // A cancelled call is a failure, and its result is moved to the error as compact JSON.
  EXPECT_EQ(s[2].tool_success, false);
  EXPECT_EQ(s[2].tool_error, R"({"out":"x"})");
  // No arguments means absent parameters, and a call that reports no status counts as a success.
  EXPECT_EQ(s[4].tool_params, std::nullopt);
  EXPECT_EQ(s[4].tool_success, true);
  // Tokens are shared out within each message: 9 over 3 steps is 3 each, 5 over 2 is 3 and 2, and
  // the empty usage of g3 gives 0.
  EXPECT_EQ(step_tokens(n.trace), (std::vector<std::uint32_t>{3, 3, 3, 3, 2, 0}));
  // Usage is per message here, so the totals are added, 9 and 5, where Codex takes the largest
  // running total.
  EXPECT_EQ(n.trace.total_tokens, 14u);
  EXPECT_EQ(n.trace.metadata.at("model"), "m-1");
  EXPECT_EQ(n.trace.metadata.at("task"), "fix it");
  EXPECT_EQ(n.trace.trace_id, "gemini-cli-transcript");
  // Estimated twice, listed once; sorted.
  EXPECT_EQ(n.warnings,
            (std::vector<std::string>{"invalid_transcript_records_skipped",
                                      "missing_provider_usage", "token_distribution_estimated"}));
}

TEST(GeminiSession, CurrentVersionsContextAndShellExitCodes) {
  // Gemini CLI 0.72: its own session context first, the prompt after a
  // hook's context, shell results that print their exit code.
  const auto shell = [](const std::string& id, const std::string& output) {
    // Every call claims the status "success", so a failure can come from the printed exit code
    // alone. The output is pasted into a JSON string, which is why callers write newlines as
    // escapes.
    return R"({"id":")" + id +
           R"(","name":"run_shell_command","args":{"command":"ls"},)"
           R"("status":"success","result":[{"functionResponse":{"id":")" +
           id + R"(","name":"run_shell_command","response":{"output":")" + output + R"("}}}]})";
  };
  const std::string calls =
      shell("a", R"(<untrusted_context>\nOutput: ok\nExit Code: 0\nProcess Group PGID: 1)") + "," +
      shell("b", R"(<untrusted_context>\nOutput: ls: no\nExit Code: 2\nProcess Group PGID: 2)") +
      "," + shell("c", R"(Output: printed Exit Code: 3 mid-line)");
  const auto n = normalize(
      TraceFormat::Gemini,
      json_lines({
          R"({"sessionId":"s-72","projectHash":"h","startTime":"t","kind":"main"})",
          R"({"id":"u0","type":"user","content":[{"text":"<session_context>\nGemini CLI.\n</session_context>"}]})",
          R"({"id":"u1","type":"user","content":[{"text":"<hook_context>coach on</hook_context>\n\nrun two"}]})",
          R"({"id":"g1","type":"gemini","content":"","toolCalls":[)" + calls +
              R"(],"tokens":{"total":6}})",
      }));
  // The message has empty content, which makes no text step, so the three steps are the three
  // calls.
  ASSERT_EQ(n.trace.steps.size(), 3u);
  // The message that holds just session context is passed over, and the hook's block is cut from
  // the front of the real prompt.
  EXPECT_EQ(n.trace.metadata.at("task"), "run two");
  EXPECT_EQ(n.trace.steps[0].input_context, "run two");
  EXPECT_EQ(n.trace.steps[0].tool_success, true);
  EXPECT_EQ(n.trace.steps[1].tool_success, false);
  EXPECT_NE(n.trace.steps[1].tool_error, std::nullopt);
  EXPECT_EQ(n.trace.steps[2].tool_success, true) << "a code only at the start of a line counts";
}

// Lines are read with their calls' results and arguments kept as compact
// text beside the record; the same records as one JSON array are read as
// value trees. Both give the same trace, whatever the results hold.
TEST(GeminiSession, LinesGiveWhatValueTreesGive) {
  // The newlines, tabs and quotes are written as JSON escapes because the text is pasted into JSON
  // strings, while the accented letter goes in as raw bytes. The result is long enough to need
  // cutting in the middle of mixed content.
  std::string long_output;
  for (int i = 0; i < 120; ++i)
    long_output += "line \xc3\xa9 " + std::to_string(i) + "\\n\\t\\\"x\\\"";
  // The members are raw text, so a case can repeat a key, which a JSON value built in code might
  // not allow.
  const auto call = [](const std::string& members) { return "{\"name\":\"t\"," + members + "}"; };
  // The output must be a complete JSON value with its own quotes, so that a case can also pass a
  // number.
  const auto response = [](const std::string& output) {
    return R"([{"functionResponse":{"id":"c","name":"run_shell_command","response":{"output":)" +
           output + "}}}]";
  };
  // The cases vary what a reader of kept text could get wrong: escapes inside the words "Exit
  // Code", a code in mid-line or without a number, an output that is not a string, response
  // objects of the wrong shape, repeated keys, and calls that are not objects at all.
  const std::vector<std::string> calls = {
      call(R"("result":"a\n\"b\"\\ \u00e9 \/ \ud83d\ude00 tail")"),
      call(R"("result":"")"),
      call(R"("result":null)"),
      call(R"("result":42)"),
      call(R"("result":{"text":"T","content":"C"})"),
      call(R"("result":{"z":1,"a":[1,{"y":true,"b":null}]})"),
      call(R"("status":"success","result":)" + response(R"("Output: no\nExit Code: 1")")),
      call(R"("result":)" + response(R"("Output: ok\nExit Code: 0")")),
      call(R"("result":)" + response(R"("Output: \u0045xit Code: 3\n\u0045xit Code: 4")")),
      call(R"("result":)" + response(R"("Exit Code: 5 then more\nExit Code: x")")),
      call(R"("result":)" + response("7")),
      call(R"("result":[{"functionResponse":{"response":"flat"}},{"functionResponse":1}])"),
      call(R"("result":[{"content":[{"text":"inner"}]},"  ",{"description":"d","subject":"s"}])"),
      call(
          R"("result":[{"functionResponse":{"response":{"output":"Exit Code: 9"}},"text":"shown"}])"),
      call(
          R"("result":"first","args":{"k":1},"result":{"b":2,"a":1},"args":{"b":1,"a":{"d":[true,null],"c":"x"}})"),
      call(R"("result":")" + long_output + R"(")"),
      call(R"("result":[{"functionResponse":{"response":{"output":")" + long_output + R"("}}}])"),
      call(R"("args":"{\"p\":1}")"),
      "7",
      "[]",
  };
  std::string joined;
  for (const std::string& c : calls) joined += (joined.empty() ? "" : ",") + c;
  // The order matters. The $set record places g4 first, and the last record replaces it there. In
  // g1 the calls come before the id and type, so a line reader meets them before it knows what
  // kind of message it has.
  const std::vector<std::string> records = {
      R"({"sessionId":"s-1","projectHash":"h","kind":"main"})",
      R"({"$set":{"messages":[{"id":"g4","type":"gemini","toolCalls":[{"name":"s","result":{"q":1}}]}]}})",
      R"({"id":"u1","type":"user","content":[{"text":"run them"}]})",
      R"({"toolCalls":[)" + joined +
          R"(],"id":"g1","type":"gemini","content":"c","tokens":{"total":40}})",
      // A repeated "toolCalls" keeps its later value, array or not.
      R"({"id":"g2","type":"gemini","content":"x","toolCalls":[{"name":"gone","result":"r"}],"toolCalls":{"a":1}})",
      R"({"id":"g3","type":"gemini","toolCalls":3,"toolCalls":[{"result":"kept","name":"k"}]})",
      R"({"id":"g4","type":"gemini","toolCalls":[{"name":"again","result":[{"functionResponse":{"response":{"output":"Exit Code: 2"}}}]}]})",
  };
  std::string array = "[";
  for (const std::string& r : records) array += (array.size() == 1 ? "" : ",") + r;
  array += "]";
  const auto lines = normalize(TraceFormat::Gemini, json_lines(records));
  const auto trees = normalize(TraceFormat::Gemini, array);
  ASSERT_EQ(lines.trace.steps.size(), trees.trace.steps.size());
  // The steps are compared one by one first, so that a difference is reported with its step number
  // and not just as two unequal traces.
  for (std::size_t i = 0; i < lines.trace.steps.size(); ++i) {
    EXPECT_EQ(lines.trace.steps[i], trees.trace.steps[i]) << "step " << i + 1;
  }
  EXPECT_EQ(lines.trace, trees.trace);
  EXPECT_EQ(lines.warnings, trees.warnings);
  // Guards the fixed indexes below, which reach step index 9.
  ASSERT_GT(lines.trace.steps.size(), 8u);
  EXPECT_EQ(lines.trace.steps[0].tool_name, "again") << "replaced in place";
  // Index 0 is g4 and index 1 the text of g1, so the entries of calls start at index 2. Index 8 is
  // thus calls[6], whose printed exit code of 1 overrides its status "success".
  EXPECT_EQ(lines.trace.steps[8].tool_success, false) << "Exit Code: 1";
  EXPECT_EQ(lines.trace.steps[9].tool_success, true) << "Exit Code: 0";

  // A line is skipped exactly when it is no JSON value: nesting past the
  // limit inside a result, a fault inside a result or its arguments.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The result already lies three levels deep, in the record, the toolCalls array and the call, so
  // 124 and 125 more brackets reach 127 and 128 levels. A reader that counted depth from the start
  // of the result would disagree with the full one.
  for (const std::string& line :
       {R"({"id":"g","type":"gemini","toolCalls":[{"result":)" + nested(124) + "}]}",
        R"({"id":"g","type":"gemini","toolCalls":[{"result":)" + nested(125) + "}]}",
        std::string(R"({"id":"g","type":"gemini","toolCalls":[{"result":"a\qb"}]})"),
        std::string(R"({"id":"g","type":"gemini","toolCalls":[{"args":{"a":1,}}]})"),
        std::string(R"({"id":"g","type":"gemini","toolCalls":[{"result":"x"},]})"),
        std::string(R"({"id":"g","type":"gemini","toolCalls":[{"result":"x"}]} trailing)"),
        std::string(
            "{\"id\":\"g\",\"type\":\"gemini\",\"toolCalls\":[{\"result\":\"\\n\xff\"}]}")}) {
    const bool reads = json::read_json_document(line).has_value();
    // The valid record ahead supplies steps. Its 40 tokens are spread over many of them, so there
    // is an estimate warning and front() has something to read even when nothing is skipped.
    const auto n = normalize(TraceFormat::Gemini, json_lines({records[3], line}));
    EXPECT_EQ(n.warnings.front() == "invalid_transcript_records_skipped", !reads) << line;
  }
}

TEST(GeminiSession, APrettyPrintedSessionDocument) {
  // The session file of Gemini CLI before 0.39.
  const std::string text = R"({
  "sessionId": "legacy-1",
  "startTime": "2026-01-16T11:01:22.281Z",
  "messages": [
    {
      "id": "u1",
      "type": "user",
      "content": "create hello.md"
    },
    {
      "id": "g1",
      "type": "gemini",
      "content": "",
      "toolCalls": [
        {
          "id": "t1",
          "name": "write_file",
          "args": {
            "file_path": "hello.md"
          },
          "result": "written",
          "status": "success"
        }
      ],
      "thoughts": [],
      "model": "gemini-2.5-pro",
      "tokens": {
        "input": 11066,
        "output": 17,
        "cached": 3261,
        "thoughts": 84,
        "tool": 0,
        "total": 11167
      }
    },
    {
      "id": "g2",
      "type": "gemini",
      "content": "Created hello.md.",
      "tokens": {
        "total": 11136
      }
    }
  ]
}
)";
  // The text as a whole is one JSON document, so it is read as one record. Read line by line, it
  // would fall apart into fragments.
  const auto n = normalize(TraceFormat::Gemini, text);
  EXPECT_EQ(n.trace.trace_id, "legacy-1");
  // The first message has empty content and no thoughts, so its tool call is its one step.
  ASSERT_EQ(n.trace.steps.size(), 2u);
  EXPECT_EQ(n.trace.steps[0].tool_name, "write_file");
  EXPECT_EQ(n.trace.steps[1].content, "Created hello.md.");
  // The reported total is taken as it stands: 11066 input, 17 output and 84 thoughts make 11167,
  // and the cached 3261 are not added on top. Each message has one step, so nothing is estimated
  // and no warning follows.
  EXPECT_EQ(step_tokens(n.trace), (std::vector<std::uint32_t>{11167, 11136}));
  EXPECT_EQ(n.trace.total_tokens, 11167u + 11136u);
  EXPECT_EQ(n.trace.metadata.at("task"), "create hello.md");
  EXPECT_TRUE(n.warnings.empty());
}

TEST(GeminiSession, TheFixture) {
  const auto n = normalize(TraceFormat::Gemini, fixture("gemini_session.jsonl"));
  EXPECT_EQ(n.format, "gemini-cli");
  EXPECT_EQ(n.trace.trace_id, "gemini-fixture-session");
  EXPECT_EQ(n.trace.steps.size(), 8u);
  // One total per message, added up to 10130 for the session.
  EXPECT_EQ(n.trace.total_tokens, 2100u + 2390u + 2900u + 2740u);
  EXPECT_EQ(n.trace.steps[3].tool_success, false);
}

TEST(ClaudeAndOtherFormats, RelayOrRefuse) {
  const auto n = normalize(TraceFormat::ClaudeCode, fixture("claude_transcript.jsonl"));
  EXPECT_EQ(n.format, "claude-code");
  EXPECT_TRUE(n.warnings.empty());
  EXPECT_EQ(n.trace.trace_id, "claude-fixture-session");
  // Just a lower bound, so this check does not fix the exact number of steps for this format.
  EXPECT_GE(n.trace.steps.size(), 5u);

  auto bad = normalize_transcript("[1,", TraceFormat::ClaudeCode);
  ASSERT_FALSE(bad);
  // The outer message names the host format, and the chain below must still hold the cause from
  // the failed read.
  EXPECT_EQ(bad.error().message(), "failed to normalize Claude Code transcript");
  EXPECT_GT(bad.error().chain().size(), 1u);

  auto refused = normalize_transcript("{}", TraceFormat::Raw);
  ASSERT_FALSE(refused);
  // Compares the chained text, not just the message, so the refusal must have no further cause
  // attached.
  EXPECT_EQ(refused.error().chained(), "raw is not a host transcript format");
}

}  // namespace
}  // namespace kf::ingest
