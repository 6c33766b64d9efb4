// Host transcript normalisation: the record reader, the usage and text
// helpers, the Codex and Gemini state machines and the Claude Code relay.
#include "cli/agent/host_transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_writer.h"
#include "ingest/json_access.h"
#include "platform/files.h"

namespace kf::cli {
namespace {

// The literal has to be valid JSON, because the parse result is unwrapped here without a check of
// its own.
JsonValue json(std::string_view text) { return ingest::read_json_document(text).value(); }

// Ends each record with a newline, the last one included. An empty string therefore becomes a
// blank line, which one of the missing-usage cases below passes in on purpose.
std::string lines(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) out += r + "\n";
  return out;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// After a failure the caller gets an empty transcript, so tests that index into steps should
// assert the step count first.
NormalizedTranscript normalize(AgentHost host, const std::string& text) {
  auto out = normalize_host_transcript(host, text);
  EXPECT_TRUE(out) << (out ? "" : out.error().chained());
  return out.value_or(NormalizedTranscript{});
}

// Flattens the per-step counts so that a whole distribution is compared at once, including which
// steps receive the remainder.
std::vector<std::uint32_t> step_tokens(const Trace& trace) {
  std::vector<std::uint32_t> out;
  for (const TraceStep& s : trace.steps) out.push_back(s.tokens);
  return out;
}

// The payload is spliced in as raw JSON, so it must be a complete value. The reader would count a
// broken one as a skipped record instead of failing here.
std::string codex_item(const std::string& payload) {
  return R"({"type":"response_item","payload":)" + payload + "}";
}
std::string codex_event(const std::string& payload) {
  return R"({"type":"event_msg","payload":)" + payload + "}";
}
// The text goes between quotes without escaping, so a quote or backslash in it would change or
// break the record.
std::string codex_assistant(const std::string& text) {
  return codex_item(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
                    text + R"("}]})");
}
// Builds a running session total, not the usage of one message, which is why a test may send
// several and expect them not to be added up.
std::string codex_total(int total) {
  return codex_event(R"({"type":"token_count","info":{"total_token_usage":{"total_tokens":)" +
                     std::to_string(total) + "}}}");
}

std::string fixture(const std::string& name) {
  return platform::read_file(std::string(KF_TEST_DATA_DIR) + "/agent/" + name).value();
}

TEST(TranscriptRecords, ShapesAndFailures) {
  // An empty `error` marks a case that must succeed, and only then are the two counts compared.
  // Array elements count as records whatever their type, so the number, object and string give 3.
  // In the CRLF case the blank line is neither a record nor skipped: two objects are read and only
  // "not json" is counted as skipped.
  const struct {
    std::string text;
    std::size_t records;
    std::size_t skipped;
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
  };
  for (const auto& c : cases) {
    auto out = read_transcript_records(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(out) << c.text;
      EXPECT_EQ(out.error().message(), c.error) << c.text;
      // A failed result has no records to look at, so the count checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(out) << c.text << ": " << out.error().chained();
    EXPECT_EQ(out->records.size(), c.records) << c.text;
    EXPECT_EQ(out->skipped, c.skipped) << c.text;
  }
  auto invalid = read_transcript_records("[1,");
  EXPECT_GT(invalid.error().chain().size(), 1u) << "the parse error is the cause";
}

TEST(TranscriptHelpers, TokenUsage) {
  // A usable total wins over the sum of the parts: 12 is taken although 10 + 5 is 15. Totals may
  // be text, so "+42" is read as 42, but "-3" and 1.5 are rejected and the parts are summed
  // instead, giving 15 and 2 + 3 = 5. Values too big for 32 bits stop at 4294967295 rather than
  // wrapping, both for a single total and for a sum. With nothing usable the result is nullopt,
  // which differs from a reported zero.
  const struct {
    std::string usage;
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
  // A bare string keeps its spaces, whereas blank entries inside an array or object are dropped,
  // as is the number 3. The remaining pieces are joined with newlines, going down into nested
  // `content`.
  EXPECT_EQ(collect_block_text(json(R"("  as is  ")")), "  as is  ");
  EXPECT_EQ(collect_block_text(json(R"(["a", " ", {"text":"b"}, 3, {"content":[{"text":"c"}]}])")),
            "a\nb\nc");
  EXPECT_EQ(collect_block_text(json(R"({"text":"t","summary_text":" ","subject":"s","description":"d"})")),
            "t\ns\nd");
  EXPECT_EQ(collect_block_text(json(R"({"other":"x"})")), "");
  EXPECT_EQ(tool_output_text(json("42")), "42");
  // An empty JSON string comes out as its two quote characters, so a tool that returned empty text
  // can be told from one that returned null, which gives no text at all.
  EXPECT_EQ(tool_output_text(json(R"("")")), R"("")");
  EXPECT_EQ(tool_output_text(json(R"({"exit":0})")), R"({"exit":0})");
  EXPECT_EQ(tool_output_text(json("null")), "");

  // The limit counts characters, not bytes. The text is 2003 bytes long, and a cut at byte 2000
  // would fall inside the first two-byte character and leave invalid UTF-8.
  const std::string long_text = std::string(1999, 'a') + "\xc3\xa9\xc3\xa9";  // 2001 characters
  EXPECT_EQ(truncate_chars(long_text, 2000), std::string(1999, 'a') + "\xc3\xa9...[+1 chars]");
  // Text of exactly the limit is returned whole, without a suffix.
  EXPECT_EQ(truncate_chars(std::string(2000, 'b'), 2000), std::string(2000, 'b'));
  EXPECT_EQ(truncate_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9...[+1 chars]");
}

TEST(CodexRollout, AgentMessagesOnlyBecomeTextSteps) {
  const auto n = normalize(AgentHost::Codex,
                           lines({codex_event(R"({"type":"user_message","message":"do it"})"),
                                  codex_event(R"({"type":"agent_message","message":"first"})"),
                                  codex_event(R"({"type":"agent_message","message":""})")}));
  ASSERT_EQ(n.trace.steps.size(), 2u);
  EXPECT_EQ(n.trace.steps[0].content, "first");
  EXPECT_EQ(n.trace.steps[0].input_context, "do it");
  // An empty agent message still makes a step, so the count above is 2.
  EXPECT_EQ(n.trace.steps[1].content, "");
  // A user message is attached to the first step after it and then used up, so the second step has
  // no context.
  EXPECT_EQ(n.trace.steps[1].input_context, std::nullopt);
  EXPECT_EQ(n.trace.metadata.at("task"), "do it");
  EXPECT_EQ(n.trace.trace_id, "codex-transcript");

  // Session metadata alone makes no step, and a transcript without steps is an error rather than
  // an empty trace.
  auto none = normalize_host_transcript(AgentHost::Codex, R"({"type":"session_meta"})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Codex transcript produced no auditable response items");
}

TEST(CodexRollout, SessionTotalIsTheLargestAndIsDistributed) {
  // 100, 250, 180: the largest counts; 250 over 4 steps.
  const auto n = normalize(
      AgentHost::Codex,
      lines({codex_total(100), codex_assistant("a"), codex_total(250), codex_assistant("b"),
             codex_assistant("c"), codex_total(180), codex_assistant("d")}));
  EXPECT_EQ(n.trace.total_tokens, 250u);
  // 250 / 4 is 62 with 2 left over, and the leftover goes one each to the earliest steps, so the
  // parts still add up to the total.
  EXPECT_EQ(step_tokens(n.trace), (std::vector<std::uint32_t>{63, 63, 62, 62}));
  EXPECT_EQ(n.warnings, std::vector<std::string>{"token_distribution_estimated"});

  const auto ten = normalize(AgentHost::Codex,
                             lines({codex_assistant("a"), codex_assistant("b"), codex_assistant("c"),
                                    codex_assistant("d"), codex_total(10)}));
  EXPECT_EQ(step_tokens(ten.trace), (std::vector<std::uint32_t>{3, 3, 2, 2}));
  EXPECT_EQ(ten.trace.metadata.at("token_accounting"),
            "provider-reported session total; per-step distribution estimated");

  // With a single step the whole total belongs to it, nothing is estimated, and the distribution
  // warning must be absent.
  const auto one = normalize(AgentHost::Codex, lines({codex_assistant("a"), codex_total(10)}));
  EXPECT_EQ(step_tokens(one.trace), std::vector<std::uint32_t>{10});
  EXPECT_TRUE(one.warnings.empty());

  // Only the last usage is usable.
  const auto last = normalize(
      AgentHost::Codex,
      lines({codex_assistant("a"),
             codex_event(R"({"type":"token_count","info":{"total_token_usage":{"total":"x"},"last_token_usage":{"input":7}}})")}));
  EXPECT_EQ(last.trace.total_tokens, 7u);

  // A blank line, a zero total and a null `info` all count as missing usage. The steps then stay
  // at 0 instead of getting a guess based on text length.
  for (const std::string& usage :
       {std::string(), codex_total(0), codex_event(R"({"type":"token_count","info":null})")}) {
    const auto missing = normalize(AgentHost::Codex, lines({codex_assistant("a"), usage}));
    EXPECT_EQ(missing.warnings, std::vector<std::string>{"missing_provider_usage"}) << usage;
    EXPECT_EQ(missing.trace.total_tokens, 0u);
    EXPECT_EQ(missing.trace.steps[0].tokens, 0u);
    EXPECT_EQ(missing.trace.metadata.at("token_accounting"),
              "provider usage missing; no character-count estimate used");
  }

  // One step takes all 5 tokens, so the broken line is the only cause for a warning.
  const auto skipped =
      normalize(AgentHost::Codex, lines({codex_assistant("a"), "{broken", codex_total(5)}));
  EXPECT_EQ(skipped.warnings, std::vector<std::string>{"invalid_transcript_records_skipped"});
}

TEST(CodexRollout, ToolCallsAndTheirOutputs) {
  const auto n = normalize(
      AgentHost::Codex,
      lines({
          codex_item(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]})"),
          codex_item(R"({"type":"function_call","name":"shell","arguments":"{\"cmd\":[\"ls\"]}","call_id":"c1"})"),
          codex_item(R"({"type":"function_call_output","call_id":"c1","output":"a.txt"})"),
          codex_item(R"({"type":"function_call","name":"shell","arguments":"not json","call_id":"c2"})"),
          codex_item(R"({"type":"function_call_output","call_id":"c2","output":""})"),
          codex_item(R"({"type":"local_shell_call","action":{"command":["pwd"]},"id":"c3"})"),
          codex_item(R"({"type":"local_shell_call_output","id":"c3","output":{"is_error":true,"text":"denied"}})"),
          codex_item(R"({"type":"web_search_call","call_id":7})"),
          codex_item(R"({"type":"function_call_output","call_id":"never","output":"x"})"),
          codex_item(R"({"type":"custom_tool_call","name":"apply_patch","input":null,"call_id":"c4"})"),
          codex_item(R"({"type":"custom_tool_call_output","call_id":"c4","output":{"isError":"yes","content":[{"text":"ok"}]}})"),
      }));
  const auto& s = n.trace.steps;
  // Five calls make five steps. Outputs add no steps: each is joined to its call by identifier,
  // and the one for "never" matches no call and is dropped.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].step_type, StepType::ToolCall);
  EXPECT_EQ(s[0].content, "Call shell with provided arguments");
  // Codex sends arguments as JSON text, which is parsed into a value here; text that does not
  // parse is kept as a plain string, as the next call shows.
  EXPECT_EQ(s[0].tool_params, json(R"({"cmd":["ls"]})"));
  EXPECT_EQ(s[0].input_context, "go");
  EXPECT_EQ(s[0].tool_success, true);
  EXPECT_EQ(s[0].output, "a.txt");
  EXPECT_EQ(s[1].tool_params, JsonValue("not json"));
  EXPECT_EQ(s[1].input_context, std::nullopt);
  EXPECT_EQ(s[1].output, R"("")");
  EXPECT_EQ(s[2].tool_name, "local_shell_call");
  EXPECT_EQ(s[2].tool_params, json(R"({"command":["pwd"]})"));
  // This call and its output are paired through `id` instead of `call_id`. A true `is_error` moves
  // the output text into `tool_error` and leaves `output` unset.
  EXPECT_EQ(s[2].tool_success, false);
  EXPECT_EQ(s[2].tool_error, "denied");
  EXPECT_EQ(s[2].output, std::nullopt);
  // A non-text call_id gives no identifier: no output can reach the step.
  EXPECT_EQ(s[3].tool_name, "web_search_call");
  EXPECT_EQ(s[3].tool_params, std::nullopt);
  // Success stays unset, neither true nor false, when no output was joined to the call.
  EXPECT_EQ(s[3].tool_success, std::nullopt);
  // A null input is present: the parameters are null, not absent.
  EXPECT_EQ(s[4].tool_params, JsonValue(nullptr));
  // The `isError` here is the text "yes", not the boolean true, so the call still counts as
  // successful.
  EXPECT_EQ(s[4].tool_success, true);
  EXPECT_EQ(s[4].output, "ok");
  // Step ids start at 1 and follow the order of the steps without gaps.
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].id, i + 1);
}

TEST(CodexRollout, TheFixture) {
  // The values expected below are tied to the contents of the fixture file, so the two have to
  // change together.
  const auto n = normalize(AgentHost::Codex, fixture("codex_rollout.jsonl"));
  EXPECT_EQ(n.format, "codex-rollout");
  EXPECT_EQ(n.trace.trace_id, "codex-fixture-session");
  EXPECT_EQ(n.trace.agent_name, "codex");
  EXPECT_EQ(n.trace.metadata.at("model"), "demo-coder-1");
  EXPECT_EQ(n.trace.metadata.at("source"), "codex-rollout-transcript");
  ASSERT_EQ(n.trace.steps.size(), 7u);
  EXPECT_EQ(n.trace.total_tokens, 5960u);
  EXPECT_EQ(n.trace.steps[0].input_context,
            "The date parser test fails on leap years; please fix it.");
  EXPECT_EQ(n.trace.steps[4].tool_name, "apply_patch");
  EXPECT_EQ(n.warnings, std::vector<std::string>{"token_distribution_estimated"});
}

// Each message carries its own usage, which keeps usage out of the way in the rewind tests. Both
// arguments are spliced in unescaped.
std::string gemini_message(const std::string& id, const std::string& text) {
  return R"({"id":")" + id + R"(","type":"gemini","content":")" + text +
         R"(","tokens":{"total":4}})";
}

TEST(GeminiSession, RewindsReplacementsAndSets) {
  std::vector<std::string> five;
  for (const char* id : {"a", "b", "c", "d", "e"}) five.push_back(gemini_message(id, id));
  auto rewound = five;
  rewound.push_back(R"({"$rewindTo":"c"})");
  auto n = normalize(AgentHost::Gemini, lines(rewound));
  // A rewind removes the named message as well as those after it: going back to "c" leaves "a" and
  // "b".
  ASSERT_EQ(n.trace.steps.size(), 2u);
  EXPECT_EQ(n.trace.steps[1].content, "b");

  auto unknown = five;
  unknown.push_back(R"({"$rewindTo":"zz"})");
  unknown.push_back(gemini_message("f", "after"));
  n = normalize(AgentHost::Gemini, lines(unknown));
  // Rewinding to an id that is not there clears all five messages, so only the one sent afterwards
  // remains.
  ASSERT_EQ(n.trace.steps.size(), 1u);
  EXPECT_EQ(n.trace.steps[0].content, "after");

  // A rewind forgets the ids it removed: "c" comes back at the end.
  auto again = five;
  again.push_back(R"({"$rewindTo":"b"})");
  again.push_back(gemini_message("c", "c2"));
  again.push_back(gemini_message("a", "a2"));
  n = normalize(AgentHost::Gemini, lines(again));
  ASSERT_EQ(n.trace.steps.size(), 2u);
  // After the rewind only "a" is left. The new "c" is appended, while the second "a" replaces the
  // first in place and so stays ahead of "c2", although it arrived later.
  EXPECT_EQ(n.trace.steps[0].content, "a2");
  EXPECT_EQ(n.trace.steps[1].content, "c2");

  n = normalize(AgentHost::Gemini,
                lines({R"({"sessionId":"s-1","messages":[)" + gemini_message("a", "one") + "," +
                           gemini_message("b", "two") + "]}",
                       gemini_message("a", "replaced")}));
  EXPECT_EQ(n.trace.trace_id, "s-1");
  ASSERT_EQ(n.trace.steps.size(), 2u);
  EXPECT_EQ(n.trace.steps[0].content, "replaced");

  // `$set` replaces the whole message list instead of adding to it, and the session id with it.
  n = normalize(AgentHost::Gemini,
                lines({gemini_message("a", "gone"),
                       R"({"$set":{"sessionId":"s-2","messages":[)" + gemini_message("b", "kept") +
                           "]}}"}));
  EXPECT_EQ(n.trace.trace_id, "s-2");
  ASSERT_EQ(n.trace.steps.size(), 1u);
  EXPECT_EQ(n.trace.steps[0].content, "kept");

  // A user message only gives context to later steps, so a session holding nothing else is
  // refused.
  auto empty = normalize_host_transcript(AgentHost::Gemini, R"({"id":"u","type":"user"})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Gemini CLI transcript produced no auditable messages");
}

TEST(GeminiSession, ToolCallsTokensAndWarnings) {
  const auto n = normalize(
      AgentHost::Gemini,
      lines({
          R"({"id":"u1","type":"user","content":[{"text":"fix it"}]})",
          R"({"id":"g1","type":"gemini","model":"m-1","thoughts":[{"subject":"S","description":"D"}],"content":"text","toolCalls":[{"name":"read","args":"{\"p\":1}","result":"body","status":"success"},{"args":{"q":2},"result":{"out":"x"},"status":"Cancelled"}],"tokens":{"total":9}})",
          R"({"id":"g2","type":"gemini","content":"two","toolCalls":[{"name":"t"}],"tokens":{"input":3,"output":2}})",
          R"({"id":"g3","type":"gemini","content":"zero","tokens":{}})",
          "garbage",
      }));
  const auto& s = n.trace.steps;
  // A message gives one text step followed by one per tool call: 3 for g1, 2 for g2 and 1 for g3.
  ASSERT_EQ(s.size(), 6u);
  // Thoughts come before the message's own content within the same text step.
  EXPECT_EQ(s[0].content, "S\nD\ntext");
  EXPECT_EQ(s[0].input_context, "fix it");
  EXPECT_EQ(s[1].tool_params, JsonValue("{\"p\":1}")) << "Gemini arguments are not parsed";
  EXPECT_EQ(s[1].output, "body");
  EXPECT_EQ(s[1].tool_success, true);
  // A call without a name gets the fallback "tool". Its "Cancelled" status makes it a failure, so
  // the result is serialised into `tool_error`.
  EXPECT_EQ(s[2].tool_name, "tool");
  EXPECT_EQ(s[2].tool_success, false);
  EXPECT_EQ(s[2].tool_error, R"({"out":"x"})");
  EXPECT_EQ(s[4].tool_params, std::nullopt);
  // A call with no status at all counts as successful.
  EXPECT_EQ(s[4].tool_success, true);
  // Usage is split within each message, not over the session: 9 over three steps is 3, 3, 3 and 3
  // + 2 over two steps is 3, 2. The empty usage of g3 gives 0 and causes the missing-usage
  // warning, even though the session total is 14.
  EXPECT_EQ(step_tokens(n.trace), (std::vector<std::uint32_t>{3, 3, 3, 3, 2, 0}));
  EXPECT_EQ(n.trace.total_tokens, 14u);
  EXPECT_EQ(n.trace.metadata.at("model"), "m-1");
  EXPECT_EQ(n.trace.metadata.at("task"), "fix it");
  EXPECT_EQ(n.trace.trace_id, "gemini-cli-transcript");
  // Estimated twice, listed once; sorted.
  EXPECT_EQ(n.warnings,
            (std::vector<std::string>{"invalid_transcript_records_skipped",
                                      "missing_provider_usage", "token_distribution_estimated"}));
}

TEST(GeminiSession, TheFixture) {
  const auto n = normalize(AgentHost::Gemini, fixture("gemini_session.jsonl"));
  EXPECT_EQ(n.format, "gemini-cli");
  EXPECT_EQ(n.trace.trace_id, "gemini-fixture-session");
  EXPECT_EQ(n.trace.steps.size(), 8u);
  // Gemini usage is added up, unlike the Codex running totals, of which the largest is taken.
  EXPECT_EQ(n.trace.total_tokens, 2100u + 2390u + 2900u + 2740u);
  EXPECT_EQ(n.trace.steps[3].tool_success, false);
}

TEST(ClaudeAndOtherHosts, RelayOrRefuse) {
  const auto n = normalize(AgentHost::Claude, fixture("claude_transcript.jsonl"));
  EXPECT_EQ(n.format, "claude-code");
  EXPECT_TRUE(n.warnings.empty());
  EXPECT_EQ(n.trace.trace_id, "claude-fixture-session");
  EXPECT_GE(n.trace.steps.size(), 5u);

  auto bad = normalize_host_transcript(AgentHost::Claude, "[1,");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to normalize Claude Code transcript");
  // The outer message names the host, and the underlying parse error must stay reachable in the
  // chain.
  EXPECT_GT(bad.error().chain().size(), 1u);

  // The text is valid JSON, so the refusal comes from the host value. The chained text is the bare
  // message, since there is no cause beneath it.
  for (const AgentHost host : {AgentHost::Generic, AgentHost::Auto}) {
    auto refused = normalize_host_transcript(host, "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chained(), "host does not define a transcript format");
  }
}

}  // namespace
}  // namespace kf::cli
