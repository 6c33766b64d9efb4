// Format names, dispatch and detection: the transcript sniff, the key tests
// in their order, the chat-log hint, byte-order marks, OTLP input, and the
// key scan of detection failing exactly as the JSON reader does.
#include "ingest/parse_trace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json_document.h"
#include "core/text/unicode.h"
#include "ingest/doc_probe.h"
#include "ingest/ingest_test_util.h"
#include "ingest/json_access.h"
#include "ingest/otlp_twin.h"

namespace kf {
namespace {

using test::error_of;
using test::ingest_fixture;

// The UTF-8 encoding of U+FEFF, three bytes long. It is prepended to otherwise valid input to show
// that a leading mark changes neither detection nor reading.
const std::string kBom = "\xEF\xBB\xBF";

// "raw", "langsmith", ... or the chained error of detection.
std::string detected(const std::string& content) {
  // The "error: " prefix keeps a failure from being mistaken for a format name, so tables can hold
  // either outcome as one string.
  auto f = detect_trace_format(content);
  return f ? std::string(as_str(*f)) : "error: " + f.error().chained();
}

TEST(TraceFormat, NamesAndBytes) {
  struct Case {
    TraceFormat format;
    // Held as an int so that a failed comparison prints a number. The same number indexes the name
    // table, so the enum values and the order of the names must change together.
    int byte;
    const char* name;
  };
  const Case cases[] = {
      {TraceFormat::Raw, 0, "raw"},           {TraceFormat::LangSmith, 1, "langsmith"},
      {TraceFormat::Otel, 2, "otel"},         {TraceFormat::ClaudeCode, 3, "claude-code"},
      {TraceFormat::Langfuse, 4, "langfuse"}, {TraceFormat::Phoenix, 5, "phoenix"},
      {TraceFormat::Auto, 6, "auto"},         {TraceFormat::Codex, 7, "codex"},
      {TraceFormat::Gemini, 8, "gemini"},
  };
  // Fatal, because the loop indexes the name table with each row's byte. It also makes a format
  // added to the names fail here until it has a row in this table.
  ASSERT_EQ(kTraceFormatNames.size(), std::size(cases));
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.format), c.byte) << c.name;
    EXPECT_EQ(as_str(c.format), c.name) << c.name;
    EXPECT_EQ(kTraceFormatNames[c.byte], c.name) << c.name;
    EXPECT_EQ(trace_format_from_name(c.name), c.format) << c.name;
  }
  // Names are matched exactly: no case folding, no underscore in place of the hyphen, no trimming
  // of spaces, and no default for an empty name.
  for (const char* other : {"Raw", "LANGSMITH", "claude_code", "claudecode", " otel", ""}) {
    EXPECT_EQ(trace_format_from_name(other), std::nullopt) << other;
  }
}

TEST(ParseTrace, AutoPicksTheNamedFormat) {
  struct Case {
    const char* fixture;
    TraceFormat format;
  };
  const Case cases[] = {
      {"native.json", TraceFormat::Raw},
      {"langsmith_tree.json", TraceFormat::LangSmith},
      {"langfuse_trace.json", TraceFormat::Langfuse},
      {"langfuse_traces_list.json", TraceFormat::Langfuse},
      {"claude_code.jsonl", TraceFormat::ClaudeCode},
      {"claude_code_array.json", TraceFormat::ClaudeCode},
      {"otlp.json", TraceFormat::Otel},
      {"claude_code_session.jsonl", TraceFormat::ClaudeCode},
      {"langsmith_sdk_runs.json", TraceFormat::LangSmith},
      {"langsmith_js_run.json", TraceFormat::LangSmith},
      {"langfuse_observations_page.json", TraceFormat::Langfuse},
      {"langfuse_ui_download.json", TraceFormat::Langfuse},
      {"langsmith_runs_page.json", TraceFormat::LangSmith},
      {"../agent/codex_rollout.jsonl", TraceFormat::Codex},
      {"../agent/gemini_session.jsonl", TraceFormat::Gemini},
  };
  for (const auto& c : cases) {
    const std::string content = ingest_fixture(c.fixture);
    EXPECT_EQ(detected(content), as_str(c.format)) << c.fixture;
    // Reading with detection must equal reading with the format named, in failure as well as
    // success. Comparing the error texts first matters for `otlp.json`, which is detected as OTLP
    // but refused by its reader for having no spans; both calls must then give the same refusal.
    auto automatic = parse_trace(content, TraceFormat::Auto);
    auto named = parse_trace(content, c.format);
    EXPECT_EQ(error_of(automatic), error_of(named)) << c.fixture;
    if (automatic && named) {
      EXPECT_EQ(*automatic, *named) << c.fixture;
    }
  }
}

TEST(ParseTrace, Detection) {
  struct Case {
    const char* name;
    std::string content;
    std::string result;
  };
  // What no reader takes.
  const std::string none = "error: no reader recognises this input as a trace";
  const std::string codex_meta = R"({"timestamp":"t","type":"session_meta","payload":{"id":"s"}})";
  const std::string codex_item =
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[]}})";
  const std::string gemini_header = R"({"sessionId":"s","projectHash":"h","kind":"main"})";
  // The smallest transcript entry: a user type together with a message member. The summary below
  // is a valid transcript line too but decides nothing, which makes it useful as filler before an
  // entry.
  const std::string entry = R"({"type":"user","message":{"content":"hi"}})";
  const std::string summary = R"({"type":"summary"})";
  std::string eight_summaries;
  for (int i = 0; i < 8; ++i) eight_summaries += summary + "\n";
  const std::string progress =
      R"({"type":"progress","data":{"type":"hook_progress","hookEvent":"SessionStart"}})";
  std::string start_up = R"({"type":"file-history-snapshot","snapshot":{}})"
                         "\n";
  for (int i = 0; i < 9; ++i) start_up += progress + "\n";
  // Each summary ends with a newline, so whatever is appended starts its own line. With 63 of
  // them, an entry is the 64th non-empty line even after two blank lines; with 64 it is the 65th
  // and is not found.
  auto summaries = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += summary + "\n";
    return out;
  };
  // An array of `n` summary entries followed by `last`.
  auto slurped = [&](int n, const std::string& last) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += summary + ",";
    return out + last + "]";
  };
  const Case cases[] = {
      {"empty", "", "error: EOF while parsing a value at line 1 column 0"},
      {"white space", " \n\t", "error: EOF while parsing a value at line 2 column 1"},
      {"entry line, later lines not JSON",
       summary + "\n\n" + entry + "\n" + eight_summaries + "not json\n", "claude-code"},
      {"assistant entry with null message", R"({"type":"assistant","message":null})",
       "claude-code"},
      {"malformed line among the first eight", entry + "\n{oops\n",
       "error: trailing characters at line 2 column 1"},
      {"nine progress lines before the first prompt", start_up + entry + "\n", "claude-code"},
      {"entry after the eighth line, then a malformed line", start_up + entry + "\n{broken\n",
       "error: trailing characters at line 2 column 1"},
      {"entry on the 64th non-empty line", summaries(63) + "\n\n" + entry, "claude-code"},
      {"no entry in the first 64 lines", summaries(64) + entry,
       "error: trailing characters at line 2 column 1"},
      {"slurped session opening with a snapshot and a summary",
       "[" + std::string(R"({"type":"file-history-snapshot"},)") + summary + ",\n" + entry + "]",
       "claude-code"},
      {"slurped entry as the 64th element", slurped(63, entry), "claude-code"},
      {"slurped entry as the 65th element", slurped(64, entry), none},
      {"first user element without message decides", slurped(1, R"({"type":"user"},)" + entry),
       none},
      {"entry spread over lines", "{\n  \"type\": \"user\",\n  \"message\": {}\n}", none},
      {"entry type in another case", R"({"type":"User","message":{}})", none},
      {"entry without message", R"({"type":"user","content":"x"})", none},
      {"repeated type keeps the last", R"({"type":"user","message":1,"type":"x"})", none},
      {"pretty array of entries", "[\n  " + entry + "\n]", "claude-code"},
      {"run_type and observations", R"({"run_type":null,"observations":[]})", "langsmith"},
      {"child_runs", R"({"child_runs":5})", "langsmith"},
      {"array of LangSmith runs", R"([{"name":"a","run_type":"llm"},5])", "langsmith"},
      {"runs page", R"({"runs":[{"name":"a","run_type":"llm"},5],"cursors":{}})", "langsmith"},
      {"empty runs page", R"({"runs":[]})", "langsmith"},
      {"runs page whose first run has no run_type", R"({"runs":[{},{"run_type":"llm"}]})", none},
      {"runs not a list", R"({"runs":{"run_type":"llm"}})", none},
      {"repeated runs keeps the last", R"({"runs":[{"run_type":"llm"}],"runs":5})", none},
      {"runs only at the top", R"({"x":{"runs":[{"run_type":"llm"}]}})", none},
      {"array, first element with run_type and traceId", R"([{"run_type":"llm","traceId":"t"}])",
       "langfuse"},
      {"array, later element with run_type", R"([{},{"run_type":"llm"}])", none},
      {"traces", R"({"traces":{}})", "langfuse"},
      {"observations before spans", R"({"observations":1,"resourceSpans":[]})", "langfuse"},
      {"array, first element with traceId", R"([{"traceId":"t"}])", "langfuse"},
      {"array, first element with usageDetails", R"([{"usageDetails":null},{}])", "langfuse"},
      {"array, later element with observations", R"([{},{"observations":[]}])", none},
      {"list response", R"({"data":[{"traceId":"t","type":"SPAN"}],"meta":{"page":1}})",
       "langfuse"},
      {"empty list response", R"({"meta":{},"data":[]})", "langfuse"},
      {"data not an array", R"({"data":{},"meta":{}})", none},
      {"meta not an object", R"({"data":[],"meta":[]})", none},
      {"data without meta", R"({"data":[]})", none},
      {"repeated data keeps the last", R"({"data":[],"meta":{},"data":5})", none},
      {"data and meta only at the top", R"({"x":{"data":[],"meta":{}}})", none},
      {"resourceSpans", R"({"resourceSpans":[]})", "otel"},
      {"scopeSpans", R"({"scopeSpans":null})", "otel"},
      {"spans under another key", R"({"spans":[]})", none},
      {"resource_spans", R"({"resource_spans":[]})", "otel"},
      {"scope_spans", R"({"scope_spans":[]})", "otel"},
      {"JSON lines of requests", "{\"resourceSpans\":[]}\n\n{\"resourceSpans\":[]}\n", "otel"},
      {"JSON lines, snake-case first line", "{\"resource_spans\":[]}\n{oops", "otel"},
      {"JSON lines, first line not a request", "{\"spans\":[]}\n{\"resourceSpans\":[]}",
       "error: trailing characters at line 2 column 1"},
      {"pretty export over lines", "{\n\"resourceSpans\": []\n}", "otel"},
      {"chat log object", R"({"messages":[{"role":"user","content":"hi"}]})",
       "error: " + std::string(kChatLogHint)},
      {"chat log array", R"([{"role":"system"}])", "error: " + std::string(kChatLogHint)},
      {"chat log element that is a run", R"([{"role":"x","run_type":"llm"}])", "langsmith"},
      {"run element inside messages", R"({"messages":[{"role":"x","run_type":"llm"}]})", none},
      {"empty messages", R"({"messages":[]})", none},
      {"messages not a list", R"({"messages":{"role":"user"}})", none},
      {"messages not a list, no fallback to the object", R"({"messages":"x","role":"y"})", none},
      {"repeated messages keeps the last", R"({"messages":[{"role":1}],"messages":[{}]})", none},
      {"empty array", "[]", none},
      {"scalar", "5", none},
      {"one line with non-JSON space after it", "{}\xC2\xA0",
       "error: trailing characters at line 1 column 3"},
      {"entry between Unicode spaces", "\xC2\xA0" + entry + "\xE3\x80\x80", "claude-code"},
      {"native trace after a byte-order mark", kBom + ingest_fixture("native.json"), "raw"},
      {"native keys only", R"({"trace_id":"t"})", "raw"},
      {"steps only", R"({"steps":[]})", "raw"},
      {"Codex rollout lines", codex_meta + "\n" + codex_item + "\n", "codex"},
      {"Codex record after summaries", summaries(9) + codex_item, "codex"},
      {"Codex record type without payload", R"({"type":"session_meta","id":"s"})", none},
      {"Codex rollout as one array", "[" + codex_meta + "," + codex_item + "]", "codex"},
      {"Gemini session lines", gemini_header + "\n" + R"({"id":"u","type":"user","content":"x"})",
       "gemini"},
      {"Gemini update line",
       R"({"$set":{"lastUpdated":"t"}})"
       "\n",
       "gemini"},
      {"Gemini rewind line", R"({"$rewindTo":"m1"})", "gemini"},
      {"pretty Gemini session document",
       "{\n  \"sessionId\": \"s\",\n  \"messages\": [{\"id\":\"u\",\"type\":\"user\"}]\n}",
       "gemini"},
      {"Gemini session as one array", "[" + gemini_header + "]", "gemini"},
      {"Langfuse trace with a session id", R"({"sessionId":"s","observations":[]})", "langfuse"},
      {"Claude Code entry with a session id",
       R"({"type":"user","sessionId":"s","message":{"content":"hi"}})", "claude-code"},
      {"session id alone", R"({"sessionId":"s"})", none},
  };
  // Non-fatal, so one run reports every row that changed. When a rule is added or moved, the
  // failing names together show which precedences shifted.
  for (const auto& c : cases) EXPECT_EQ(detected(c.content), c.result) << c.name;
}

TEST(ParseTrace, DetectionFailuresAndReaderErrors) {
  struct Case {
    const char* name;
    std::string content;
    TraceFormat format;
    std::string message;
  };
  // The same content appears under different formats because the message depends on who refuses
  // it: `[]` is unrecognised under detection, has no fields for the raw reader and no runs for
  // LangSmith. The byte-order mark rows show two rules. The mark is removed before positions are
  // counted, so a following "?" is at column 1, and only one mark is removed, so a second one is
  // itself the unexpected character at column 1.
  const Case cases[] = {
      {"empty file with detection", ingest_fixture("empty.json"), TraceFormat::Auto,
       "EOF while parsing a value at line 1 column 0"},
      {"empty file as claude-code", ingest_fixture("empty.json"), TraceFormat::ClaudeCode,
       "Claude Code transcript contains no assistant/user entries"},
      {"empty array with detection", "[]", TraceFormat::Auto,
       "no reader recognises this input as a trace"},
      {"empty array as raw", "[]", TraceFormat::Raw,
       "Failed to parse raw JSON trace: invalid length 0, expected struct Trace with 7 elements "
       "at line 1 column 2"},
      {"chat log", ingest_fixture("chat_log.json"), TraceFormat::Auto, std::string(kChatLogHint)},
      {"chat log named as raw", ingest_fixture("chat_log.json"), TraceFormat::Raw,
       "Failed to parse raw JSON trace: missing field `trace_id` at line 1 column 49"},
      {"reader error unchanged", "[]", TraceFormat::LangSmith, "LangSmith trace contains no runs"},
      {"langfuse reader", "?", TraceFormat::Langfuse,
       "Invalid JSON in Langfuse export: expected value at line 1 column 1"},
      // The Langfuse reader named for another format's file refuses it.
      {"native trace as langfuse", ingest_fixture("native.json"), TraceFormat::Langfuse,
       "Langfuse export contains no observations"},
      {"LangSmith run as langfuse", ingest_fixture("langsmith_tree.json"), TraceFormat::Langfuse,
       "Langfuse export contains no observations"},
      {"OTLP export as langfuse", ingest_fixture("otlp/genai_export.json"), TraceFormat::Langfuse,
       "Langfuse export contains no observations"},
      {"LangSmith run array as langfuse", ingest_fixture("langsmith_flat.json"),
       TraceFormat::Langfuse,
       "Langfuse export has no model or tool calls: 5 observations (5 without a type), none a "
       "GENERATION, a TOOL or a childless SPAN recording a tool call"},
      {"otel", ingest_fixture("otlp.json"), TraceFormat::Otel, "OTEL export contains no spans"},
      {"phoenix", ingest_fixture("otlp.json"), TraceFormat::Phoenix,
       "OTEL export contains no spans"},
      {"detected otlp", ingest_fixture("otlp.json"), TraceFormat::Auto,
       "OTEL export contains no spans"},
      {"byte-order mark before a native trace", kBom + "?", TraceFormat::Raw,
       "Failed to parse raw JSON trace: expected value at line 1 column 1"},
      {"second byte-order mark is content", kBom + kBom + "{}", TraceFormat::Raw,
       "Failed to parse raw JSON trace: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto trace = parse_trace(c.content, c.format);
    EXPECT_EQ(error_of(trace), c.message) << c.name;
  }
  // The hint and the reader's own failures have no cause: no context is added.
  auto hint = parse_trace(ingest_fixture("chat_log.json"), TraceFormat::Auto);
  ASSERT_FALSE(hint);
  EXPECT_EQ(hint.error().chain().size(), 1u);
}

TEST(ParseTrace, NoReaderNamesTheFormatsAndTheOption) {
  // Valid JSON whose keys match no rule, so this reaches the final refusal rather than a syntax
  // error or the chat-log hint.
  auto refused = parse_trace(R"({"name":"run","calls":[]})", TraceFormat::Auto);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no reader recognises this input as a trace");
  // The list follows the byte order of the formats but leaves out "auto", which is a request for
  // detection and not something an input can be. A new format changes this text as well.
  EXPECT_EQ(refused.error().hints(),
            (std::vector<std::string>{
                "The formats read are raw, langsmith, otel, claude-code, langfuse, phoenix, codex, "
                "gemini.",
                "Name the input's format with -F FORMAT (import: --from FORMAT)."}));
}

// OTLP protobuf bytes read as their JSON twin does, when detected or named
// as OTLP; other bytes that are not UTF-8 are refused, a gzip file with what
// to do.
TEST(ParseTrace, ProtobufAndCompressedInput) {
  const std::string json = ingest_fixture("otlp/genai_export.json");
  // The protobuf form is generated from the JSON fixture, so the two inputs describe the same
  // export and cannot drift apart when the fixture is edited.
  const std::string bytes = test::otlp_protobuf_twin(json);
  // A precondition of the cases below: naming the bytes as LangSmith must fail for not being
  // UTF-8. If an edited fixture happened to encode as valid UTF-8, that refusal would have a
  // different reason, so the test stops here.
  ASSERT_FALSE(text::is_valid_utf8(bytes)) << "the case needs bytes that are not UTF-8";
  auto from_json = parse_trace_with_warnings(json, TraceFormat::Auto);
  ASSERT_TRUE(from_json);
  // Phoenix is included because it too accepts OTLP input. Warnings are compared along with the
  // trace, so a loss that only one encoding reports is caught.
  for (const TraceFormat format : {TraceFormat::Auto, TraceFormat::Otel, TraceFormat::Phoenix}) {
    auto from_bytes = parse_trace_with_warnings(bytes, format);
    ASSERT_TRUE(from_bytes) << as_str(format) << ": " << from_bytes.error().chained();
    EXPECT_EQ(from_bytes->trace, from_json->trace) << as_str(format);
    EXPECT_EQ(from_bytes->warnings, from_json->warnings) << as_str(format);
  }
  // The gzip rows pass an explicit length because the bytes contain a zero; built from the bare
  // literal, the string would stop after three bytes. The gzip answer comes before both the UTF-8
  // and the protobuf complaint, whichever format is named. For `\xff\xff\xff` the message does
  // depend on the format: only input named as OTLP gets the decoding error.
  const struct {
    const char* name;
    std::string content;
    TraceFormat format;
    std::string message;
  } refusals[] = {
      {"protobuf named as another format", bytes, TraceFormat::LangSmith,
       "stream did not contain valid UTF-8"},
      {"gzip", std::string("\x1f\x8b\x08\x00\xff\xfe", 6), TraceFormat::Auto,
       "the input is gzip-compressed"},
      {"gzip named as OTLP", std::string("\x1f\x8b\x08\x00\xff\xfe", 6), TraceFormat::Otel,
       "the input is gzip-compressed"},
      {"bytes of no request", "\xff\xff\xff", TraceFormat::Auto,
       "stream did not contain valid UTF-8"},
      {"bytes of no request named as OTLP", "\xff\xff\xff", TraceFormat::Otel,
       "Failed to decode OTLP protobuf ExportTraceServiceRequest"},
  };
  for (const auto& r : refusals) {
    auto refused = parse_trace(r.content, r.format);
    // Fatal, since error() is read next and needs a failed result.
    ASSERT_FALSE(refused) << r.name;
    // Compares the outermost message only, so the details of an underlying decoding failure may
    // change without breaking these rows.
    EXPECT_EQ(refused.error().message(), r.message) << r.name;
  }
  // The hint is checked apart from the message, since the table above compares messages only.
  auto gzip = parse_trace(std::string("\x1f\x8b\x08\x00\xff", 5), TraceFormat::Auto);
  ASSERT_FALSE(gzip);
  EXPECT_EQ(gzip.error().hints(),
            (std::vector<std::string>{
                "Decompress it first (gunzip -k FILE) and read the file it holds."}));
}

TEST(ParseTrace, ChatLogHintText) {
  auto hint = detect_trace_format(R"({"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_FALSE(hint);
  EXPECT_EQ(hint.error().chained(),
            "this looks like an OpenAI/Anthropic chat log (a \"messages\" array), not a "
            "KestrelFin trace.");
  // The advice names only what this program reads: the native format and
  // the readers that take such exports directly.
  EXPECT_EQ(hint.error().hints(),
            (std::vector<std::string>{
                "Write the run as a native trace: one JSON object with trace_id, agent_name, "
                "framework and steps (docs/trace-format.md).",
                "LangSmith and OTel GenAI exports are read directly: -F langsmith, -F otel."}));
}

// A chat log: its "messages" member when it is an object that has one, else
// the document itself, is a non-empty array whose first element has a
// "role" member and no "run_type" member.
TEST(ParseTrace, ChatLogsAreToldByTheirFirstMessage) {
  struct Case {
    const char* document;
    bool chat_log;
  };
  // Presence decides, not the value: a null role still counts, and so does a run_type of 2, which
  // rules the chat log out. Only the first element is looked at, so `[5,{"role":1}]` under
  // messages fails on the 5. A lone `{"role":"user"}` fails because the document itself is then
  // the candidate and is not an array.
  const Case cases[] = {
      {R"({"messages":[{"role":"user"}]})", true},
      {R"([{"role":null},5])", true},
      {R"([{"role":1,"run_type":2}])", false},
      {R"({"messages":[]})", false},
      {R"({"messages":"x"})", false},
      {R"({"messages":[5,{"role":1}]})", false},
      {R"([[{"role":1}]])", false},
      {R"({"role":"user"})", false},
      {"[]", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    // Collapses every other outcome to false, whether another format was detected or nothing was.
    // The run with a role, for instance, is a LangSmith run and not an error.
    const bool hint = detected(c.document) == "error: " + std::string(kChatLogHint);
    EXPECT_EQ(hint, c.chat_log) << c.document;
  }
}

TEST(ParseTrace, ByteOrderMark) {
  const std::string transcript = ingest_fixture("claude_code.jsonl");
  auto plain = parse_trace(transcript, TraceFormat::Auto);
  auto marked = parse_trace(kBom + transcript, TraceFormat::Auto);
  // Both results are dereferenced below, so both must hold. Reading the marked copy with detection
  // and with the format named covers the two ways in, and each must equal the unmarked trace.
  ASSERT_TRUE(plain && marked) << error_of(marked);
  EXPECT_EQ(*plain, *marked);
  auto named = parse_trace(kBom + transcript, TraceFormat::ClaudeCode);
  ASSERT_TRUE(named);
  EXPECT_EQ(*plain, *named);

  const std::string array = ingest_fixture("claude_code_array.json");
  // The array form begins with a bracket right after the mark, so it checks that the mark is gone
  // before the first character is examined, and not only in the line-by-line sniff.
  EXPECT_EQ(detected(kBom + array), "claude-code");
  auto from_array = parse_trace(kBom + array, TraceFormat::Auto);
  ASSERT_TRUE(from_array) << error_of(from_array);
  EXPECT_EQ(from_array->steps.size(), 1u);

  // The expected text "<ok>" is what error_of() gives for a successful read, so a failure here
  // prints the reader's error instead of a bare false.
  for (TraceFormat f : {TraceFormat::LangSmith, TraceFormat::Langfuse, TraceFormat::Raw}) {
    const char* fixture = f == TraceFormat::LangSmith  ? "langsmith_tree.json"
                          : f == TraceFormat::Langfuse ? "langfuse_trace.json"
                                                       : "native.json";
    EXPECT_EQ(error_of(parse_trace(kBom + ingest_fixture(fixture), f)), "<ok>") << fixture;
  }
}

// The key scan must accept, reject and locate faults exactly like the
// reader's whole-value read, whose error detection hands on unchanged.
void expect_same_outcome(const std::string& text, const std::string& what) {
  auto probe = ingest::probe_document(text);
  auto value = json::read_json_document(text);
  EXPECT_EQ(error_of(probe), error_of(value)) << what;
}

TEST(DocProbe, FailsLikeTheReader) {
  // Objects nested 128 deep, each the value of the member "a" of the one around it. Together with
  // the arrays of depth 127 and 128 in the table, this shows whether the scan and the reader stop
  // at the same depth for both kinds of container.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "{\"a\":";
    return s + "1" + std::string(128, '}');
  }();
  // No expected errors are listed, because the reader is the reference and a change to its wording
  // needs no edit here. The rows cover cut-off literals, numbers and strings, bad escapes, lone
  // surrogates, control bytes and invalid UTF-8. In `\xC3\x28` the first byte announces a two-byte
  // character that the second does not complete. Faults are also placed inside `type` and
  // `messages`, since the scan looks into those values instead of merely skipping them.
  const std::string cases[] = {
      "",
      " ",
      "{",
      "[",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      "{1:2}",
      "nul",
      "tru",
      "fals",
      "-",
      "01",
      "1.",
      "1e",
      "1e+",
      "1e400",
      "-1e400",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\xFF\"",
      "\"\x01\"",
      "[1 2]",
      R"({"a":1 "b":2})",
      std::string(127, '[') + std::string(127, ']'),
      std::string(128, '[') + std::string(128, ']'),
      deep_objects,
      "{} x",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "[1]]",
      R"({"type":tru})",
      R"({"type":"\q"})",
      R"({"type":"a)",
      R"({"messages":[{"role":nul}]})",
      R"({"messages":[[{"role":1}]}}])",
      "{\"type\":\"\xC3\x28\"}",
      "{\"k\xC3\x28\":1}",
      R"([{"type":"user","message":}])",
  };
  // The text doubles as its own label, so a failure shows the input that caused it.
  for (const auto& c : cases) expect_same_outcome(c, c);
}

TEST(DocProbe, FailsLikeTheReaderOnEveryPrefixAndMutation) {
  for (const char* fixture :
       {"langsmith_tree.json", "claude_code_array.json", "native.json", "langfuse_trace.json"}) {
    const std::string text = ingest_fixture(fixture);
    // The bound is inclusive, so the empty text and the complete fixture are both tried.
    // Everything between ends at an arbitrary point, such as inside a key, a number or an escape.
    for (std::size_t n = 0; n <= text.size(); ++n) {
      expect_same_outcome(text.substr(0, n), std::string(fixture) + " prefix " + std::to_string(n));
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Quotes, backslashes and brackets shift where strings and containers end, the digit can
      // spoil a number or a literal, and 0x01 is not allowed raw inside a string. Some
      // replacements leave the document valid, in which case both sides must accept it.
      for (char replacement : {'"', '\\', '}', ']', ',', ':', '0', '\x01'}) {
        // A fresh copy for each replacement keeps exactly one byte changed. The work grows with
        // the square of the fixture's size, since every byte leads to eight texts of full length
        // and each is read twice, so large fixtures do not belong in this list.
        std::string mutated = text;
        mutated[i] = replacement;
        expect_same_outcome(mutated, std::string(fixture) + " byte " + std::to_string(i));
      }
    }
  }
}

TEST(DocProbe, RecordsKeysOfTheTopLevels) {
  // The same keys are placed at different depths: run_type inside the first message and inside
  // "x", but not at the top, and traces one level further down, inside the first message's
  // run_type.
  auto probe = ingest::probe_document(
      R"({"messages":[{"role":1,"run_type":{"traces":1}},{"observations":1}],"type":"assistant","message":null,"x":{"run_type":1}})");
  ASSERT_TRUE(probe) << probe.error().chained();
  // A null message is enough for an entry; only the member's presence matters, together with the
  // assistant type.
  EXPECT_TRUE(probe->is_transcript_entry());
  EXPECT_TRUE(probe->has(ingest::kKeyMessages));
  EXPECT_FALSE(probe->has(ingest::kKeyRunType));  // only in a nested member
  // The first message has its own key record, separate from the document's. Both levels are
  // checked before the lines below read through them.
  ASSERT_TRUE(probe->messages && probe->messages->first);
  EXPECT_TRUE(probe->messages->first->has(ingest::kKeyRole | ingest::kKeyRunType));
  // The "traces" key sits inside the value of run_type, not in the message itself. Recording keys
  // that deep would let arbitrary nested data influence which format is detected.
  EXPECT_FALSE(probe->messages->first->has(ingest::kKeyTraces));
}

}  // namespace
}  // namespace kf
