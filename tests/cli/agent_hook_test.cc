// `agent hook` in process: identifiers, the event line, the recording gate,
// host replies and the warning contract.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "cli/agent/agent_dispatcher.h"
#include "core/json/json_document.h"
#include "core/provenance/digest.h"
#include "hosts/capture/hook_input.h"
#include "hosts/capture/hook_recording.h"
#include "hosts/capture/run_context.h"

namespace kf::cli {
namespace {

// These tests also call the host layer underneath the commands.
using namespace hosts;

using agent_test::AgentProject;

// Adds one lookup to the shared project fixture, for tests that let the hook make up the session
// id and so cannot name the run directory beforehand. Tests that pass a `session_id` use that id
// directly with `run_dir`, `events` and `manifest`.
class AgentHook : public AgentProject {
 protected:
  // The one run directory the hook created.
  std::string only_run_id() const {
    std::vector<std::string> ids;
    // The iterator throws when the runs directory does not exist, so call this only after a hook
    // that should have recorded something. Any second entry there fails the count below.
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(".kestrelfin/runs"))) {
      ids.push_back(e.path().filename().string());
    }
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? "" : ids[0];
  }
};

TEST_F(AgentHook, BlankInputGeneratesTheSessionAndDerivesTheRest) {
  // Whitespace alone counts as no input rather than as invalid JSON, so no warning is expected.
  // The payload digest below still covers the two bytes as they came, space and line feed.
  const auto r = hook("generic", "session-start", " \n");
  EXPECT_EQ(r.exit, std::nullopt);
  EXPECT_EQ(r.err, "");
  const std::string run_id = only_run_id();
  const auto lines = events(run_id);
  ASSERT_EQ(lines.size(), 1u);
  const JsonValue& e = lines[0];
  // With no id to go on, the session id is generated and the rest hangs on it: the run takes the
  // same value and the agent id is derived from it, so neither can be compared with a constant.
  const std::string session = e["session_id"];
  EXPECT_TRUE(session.starts_with("session-")) << session;
  EXPECT_EQ(e["run_id"], session);
  EXPECT_EQ(e["agent_id"], derive_stable_id("agent", session));
  EXPECT_TRUE(e["parent_agent_id"].is_null());
  EXPECT_TRUE(e["parent_span_id"].is_null());
  EXPECT_EQ(e["metadata"]["payload_sha256"], sha256_hex(" \n"));
  EXPECT_EQ(e["metadata"]["lifecycle_event"], "session_start");
  EXPECT_EQ(e["event_type"], "run_start");
  EXPECT_EQ(e["sequence"], 0u);
  EXPECT_TRUE(is_hex_identifier(e["trace_id"].get<std::string>(), 32));
  EXPECT_TRUE(is_hex_identifier(e["span_id"].get<std::string>(), 16));
}

TEST_F(AgentHook, TheLineIsCompactSortedAndHashesTheExactInput) {
  // The capital letters in the span id are deliberate: the expected line holds them unchanged, so
  // an accepted identifier is not folded to lower case.
  const std::string input = R"({"session_id":"s1","span_id":"ABCDEF0123456789"})";
  hook("codex", "pre-compress", input);
  // The raw text is compared because parsing would hide what is tested here: key order, the lack
  // of spaces and the single closing line feed.
  auto text = platform::read_file(run_dir("s1") + "/events.jsonl");
  ASSERT_TRUE(text);
  const JsonValue e = events("s1").at(0);
  // Only `event_id`, `timestamp` and `trace_id` are taken back from the recorded event, since they
  // differ on each run. Everything else is fixed by the input, the host and the event, so a new or
  // renamed field in the event line has to be added here at its sorted place.
  const std::string expected =
      R"({"agent_id":")" + derive_stable_id("agent", "s1") +
      R"(","capture":{"issues":["lifecycle_only"],"privacy":"local-redacted","quality":"partial"},)"
      R"("content":null,"content_sha256":null,"event_id":")" +
      e["event_id"].get<std::string>() +
      R"(","event_type":"run_end","framework":"codex","framework_version":null,"host":"codex",)"
      R"("host_version":null,"input_context":null,"input_context_sha256":null,)"
      R"("metadata":{"lifecycle_event":"pre_compress","payload_sha256":")" +
      sha256_hex(input) +
      R"("},"output":null,"output_sha256":null,"parent_agent_id":null,"parent_span_id":null,)"
      R"("run_id":"s1","schema_version":"kestrelfin-event/v1","sequence":0,"session_id":"s1",)"
      R"("span_id":"ABCDEF0123456789","task":null,"timestamp":")" +
      e["timestamp"].get<std::string>() +
      R"(","tokens":{"cache_read":0,"cache_write":0,"input":0,"output":0,"provenance":"missing",)"
      R"("reasoning":0,"total":0},"tool":null,"trace_id":")" +
      e["trace_id"].get<std::string>() + "\"}\n";
  EXPECT_EQ(*text, expected);
  EXPECT_TRUE(e["timestamp"].get<std::string>().ends_with("+00:00"));
}

TEST_F(AgentHook, IdentifierCandidatesAndTheirAcceptance) {
  const std::string id129(129, 'a');
  const struct {
    // A refused value has a different effect by source. The agent variable "has space" ends the
    // search, so the agent is derived from the session and "a1" is ignored, while a blank variable
    // lets "a1" through. Among the input's session keys a bad value is only skipped: 129
    // characters or a dot in `session_id` leads on to `sessionId`. A subagent start gets a run of
    // its own, derived from "s1:a1", with the session's derived agent as parent.
    std::string name;
    HookEvent event;
    std::string input;
    std::vector<std::pair<std::string, std::string>> env;
    std::string run, session, agent, parent;  // "" = null parent
  } cases[] = {
      {"subagent start derives run and parent",
       HookEvent::SubagentStart,
       R"({"session_id":"s1","agent_id":"a1"})",
       {},
       derive_stable_id("run", "s1:a1"),
       "s1",
       "a1",
       derive_stable_id("agent", "s1")},
      {"a spaced agent variable is refused, the input agent not tried",
       HookEvent::SessionStart,
       R"({"session_id":"s1","agent_id":"a1"})",
       {{"KESTRELFIN_AGENT_ID", "has space"}},
       "s1",
       "s1",
       derive_stable_id("agent", "s1"),
       ""},
      {"a blank agent variable counts as unset",
       HookEvent::SessionStart,
       R"({"session_id":"s1","agent_id":"a1"})",
       {{"KESTRELFIN_AGENT_ID", "   "}},
       "s1",
       "s1",
       "a1",
       ""},
      {"a long session id is skipped",
       HookEvent::SessionStart,
       R"({"session_id":")" + id129 + R"(","sessionId":"s2"})",
       {},
       "s2",
       "s2",
       derive_stable_id("agent", "s2"),
       ""},
      {"a dotted session id is skipped",
       HookEvent::SessionStart,
       R"({"session_id":"s.1","sessionId":"s3","parentAgentId":"p"})",
       {},
       "s3",
       "s3",
       derive_stable_id("agent", "s3"),
       "p"},
      {"the environment wins over the input",
       HookEvent::Stop,
       R"({"session_id":"in","run_id":"in-run","exit_code":7})",
       {{"KESTRELFIN_SESSION_ID", "env-s"},
        {"KESTRELFIN_RUN_ID", "env-r"},
        {"KESTRELFIN_PARENT_AGENT_ID", "env-p"}},
       "env-r",
       "env-s",
       derive_stable_id("agent", "env-s"),
       "env-p"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv scope(agent_test::context_env_names());
    for (const auto& [name, value] : c.env) scope.set(name, value);
    const auto input = parse_hook_input(c.input);
    // This has to be an ASSERT, as the next line dereferences the parsed input.
    ASSERT_TRUE(input) << c.name;
    const HookIdentifiers ids = resolve_hook_identifiers(c.event, *input);
    EXPECT_EQ(ids.run_id, c.run) << c.name;
    EXPECT_EQ(ids.session_id, c.session) << c.name;
    EXPECT_EQ(ids.agent_id, c.agent) << c.name;
    EXPECT_EQ(ids.parent_agent_id.value_or(""), c.parent) << c.name;
  }
}

TEST_F(AgentHook, HexIdentifiersFromTheEnvironmentAndInput) {
  const std::string trace(32, 'a');
  // A W3C trace context header: version, 32-digit trace id, 16-digit parent span id and flags. The
  // trace id ends in "c" so that a value cut short or shifted would not match.
  const std::string tp = "00-" + std::string(31, 'b') + "c-" + std::string(16, 'd') + "-01";
  // The trace variable is tried first, then the header, then a random id is drawn. The parent span
  // comes from the header even when the variable wins: the third case expects the trace of "a"
  // digits together with the parent span of "d" digits.
  const struct {
    std::string name;
    std::string trace_var, traceparent, input;
    std::string trace, parent_span, span;  // "*" = random
  } cases[] = {
      {"an all-zero trace id is unused", std::string(32, '0'), tp, "{}", std::string(31, 'b') + "c",
       std::string(16, 'd'), "*"},
      {"a 31-digit trace id is unused", std::string(31, 'a'), "", "{}", "*", "", "*"},
      {"a valid trace id wins", trace, tp, R"({"span_id":"00000000000000AB"})", trace,
       std::string(16, 'd'), "00000000000000AB"},
      {"an all-zero span id is replaced", "", "", R"({"span_id":"0000000000000000"})", "*", "",
       "*"},
  };
  for (const auto& c : cases) {
    // Each case needs its own scope. The second case sets no header and expects a drawn trace id,
    // which the header left over from the first would spoil.
    test::ScopedEnv scope(agent_test::context_env_names());
    if (!c.trace_var.empty()) scope.set("KESTRELFIN_TRACE_ID", c.trace_var);
    if (!c.traceparent.empty()) scope.set("TRACEPARENT", c.traceparent);
    const auto ids = resolve_hook_identifiers(HookEvent::SessionStart, *parse_hook_input(c.input));
    EXPECT_EQ(ids.trace_id_drawn, c.trace == "*") << c.name;
    if (c.trace == "*") {
      EXPECT_TRUE(is_hex_identifier(ids.trace_id, 32)) << c.name;
      EXPECT_NE(ids.trace_id, c.trace_var) << c.name;
    } else {
      EXPECT_EQ(ids.trace_id, c.trace) << c.name;
    }
    EXPECT_EQ(ids.parent_span_id.value_or(""), c.parent_span) << c.name;
    if (c.span == "*") {
      // The all-zero value is ruled out separately because it has the right length and digits, and
      // the last case is about replacing exactly that value.
      EXPECT_TRUE(is_hex_identifier(ids.span_id, 16) && ids.span_id != std::string(16, '0'))
          << c.name;
    } else {
      EXPECT_EQ(ids.span_id, c.span) << c.name;
    }
  }
}

TEST_F(AgentHook, ARunKeepsTheTraceIdOfItsFirstEvent) {
  // Reads the manifest's copy of the trace id; the event lines hold their own, and the two must
  // agree.
  const auto trace_of = [&](const std::string& run_id) {
    return manifest(run_id)["trace_id"].get<std::string>();
  };
  hook("gemini", "session-start", R"({"session_id":"s1"})");
  const std::string first = trace_of("s1");
  hook("gemini", "pre-compress", R"({"session_id":"s1"})");
  hook("claude", "session-end", R"({"session_id":"s1","hook_event_name":"SessionEnd"})");
  for (const JsonValue& e : events("s1")) EXPECT_EQ(e["trace_id"], first) << e;
  EXPECT_EQ(trace_of("s1"), first);

  // Another run draws its own.
  hook("gemini", "session-start", R"({"session_id":"s2"})");
  EXPECT_NE(trace_of("s2"), first);

  // A trace context from the environment is the caller's word; later
  // events without one keep what the manifest then holds.
  const std::string given(32, 'e');
  // The given id replaces the one in the manifest, though the run's first line was written with
  // the earlier id. The event after the variable is unset must carry the given id, which shows
  // that the manifest is consulted before the first line.
  env_.set("KESTRELFIN_TRACE_ID", given);
  hook("gemini", "pre-compress", R"({"session_id":"s1"})");
  env_.unset("KESTRELFIN_TRACE_ID");
  EXPECT_EQ(trace_of("s1"), given);
  hook("gemini", "pre-compress", R"({"session_id":"s1"})");
  EXPECT_EQ(events("s1").back()["trace_id"], given);

  // Without a manifest the run's first event line holds the trace id.
  hook("codex", "session-start", R"({"session_id":"s3"})");
  const std::string third = trace_of("s3");
  // With the manifest gone, the next event has to recover the id from the event lines and write it
  // into a new manifest.
  std::filesystem::remove(run_dir("s3") + "/manifest.json");
  hook("codex", "pre-compress", R"({"session_id":"s3"})");
  EXPECT_EQ(trace_of("s3"), third);
}

// A SessionEnd that ends nothing (`claude mcp list` fires one naming a
// transcript that is never written) records nothing and answers as a
// success; one that ends a recorded run still ends it.
TEST_F(AgentHook, SessionEndThatEndsNothingLeavesNoRun) {
  const std::string gone = dir_.file("never-written.jsonl");
  const auto input = [&](const std::string& session) {
    return R"({"session_id":")" + session +
           R"(","hook_event_name":"SessionEnd","transcript_path":")" + gone + "\"}";
  };
  // The absence of `.kestrelfin` itself is checked, so not even an empty run directory may be
  // left. The second host also relies on the first having left nothing.
  for (const char* host : {"claude", "gemini"}) {
    SCOPED_TRACE(host);
    const auto r = hook(host, "session-end", input("lone"));
    EXPECT_EQ(r.exit, std::nullopt);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir_.file(".kestrelfin")));
  }
  // The start event makes this a recorded run, so the same kind of SessionEnd now counts. The
  // missing transcript costs a warning and a "partial" status, but the second event is still
  // written.
  hook("claude", "session-start", R"({"session_id":"begun"})");
  const auto r = hook("claude", "session-end", input("begun"));
  EXPECT_NE(r.err.find("transcript_read_error"), std::string::npos) << r.err;
  const std::string run = only_run_id();
  EXPECT_EQ(events(run).size(), 2u);
  EXPECT_EQ(manifest(run)["status"], "partial");
}

TEST_F(AgentHook, SequenceCountsNonBlankLines) {
  EXPECT_EQ(count_lines(""), 0u);
  // Of the five lines only "a" and "b" count. The others are empty, spaces with a carriage return,
  // and a Unicode em space, so blank means more than ASCII whitespace. The last line counts
  // without a line feed.
  EXPECT_EQ(count_lines("a\n\n  \r\n\xe2\x80\x83\nb"), 2u);
  ASSERT_TRUE(platform::create_dirs(run_dir("s1")));
  // Two of these four lines hold an event, so the next sequence number is 2, counted from zero,
  // and the manifest then counts three events.
  write(".kestrelfin/runs/s1/events.jsonl", "{}\n\n   \n{}\r\n");
  hook("generic", "session-start", R"({"session_id":"s1"})");
  EXPECT_EQ(events("s1").back()["sequence"], 2u);
  EXPECT_EQ(manifest("s1")["event_count"], 3u);
}

TEST_F(AgentHook, NothingIsReadOrWrittenWhenThePolicyDoesNotCapture) {
  for (const std::string policy : {"mode = \"off\"\n", "capture = \"manual\"\n"}) {
    write("kestrelfin.toml", policy);
    // The input is broken on purpose: had it been read and parsed, a warning would appear.
    // `input_read` shows that standard input was not touched at all.
    const auto r = hook("gemini", "session-start", "{not json");
    EXPECT_FALSE(r.input_read) << policy;
    EXPECT_EQ(r.err, "") << policy;
    // Gemini still gets its JSON reply, with an empty context in place of the coach text.
    EXPECT_EQ(r.out,
              R"({"hookSpecificOutput":{"additionalContext":"","hookEventName":"SessionStart"},)"
              R"("suppressOutput":true})"
              "\n")
        << policy;
    EXPECT_FALSE(std::filesystem::exists(dir_.file(".kestrelfin"))) << policy;
  }
}

TEST_F(AgentHook, RepliesPerHostAndEvent) {
  const std::string banner = "KestrelFin coach is active; advice is local and advisory.";
  const std::string gemini_start =
      R"({"hookSpecificOutput":{"additionalContext":"","hookEventName":"SessionStart"},)"
      R"("suppressOutput":true})";
  // Passive mode drops the coach text but not the reply format: Gemini keeps its JSON with an
  // empty context, while Codex, whose session start is plain text, gets no output. The Codex stop
  // events are answered with an empty object.
  const struct {
    std::string policy, host, event, input, out;
  } cases[] = {
      {"mode = \"passive\"", "gemini", "session-start", "", gemini_start + "\n"},
      {"", "gemini", "session-start", "",
       R"({"hookSpecificOutput":{"additionalContext":")" + banner +
           R"(","hookEventName":"SessionStart"},"suppressOutput":true})" + "\n"},
      {"", "gemini", "pre-compress", "", "{\"suppressOutput\":true}\n"},
      {"", "gemini", "session-end", "", "{\"suppressOutput\":true}\n"},
      {"", "codex", "session-start", "", banner + "\n"},
      {"mode = \"passive\"", "codex", "session-start", "", ""},
      {"", "codex", "stop", "", "{}\n"},
      {"", "codex", "subagent-stop", "", "{}\n"},
      {"", "codex", "pre-compress", "", ""},
      {"", "claude", "session-end", "", ""},
      {"", "generic", "session-start", "", banner + "\n"},
  };
  for (const auto& c : cases) {
    // The cases share one project, so the policy is rewritten for each one, an empty policy
    // included; otherwise "passive" would carry over to the next case.
    write("kestrelfin.toml", c.policy + "\n");
    const auto r = hook(c.host, c.event, c.input);
    EXPECT_EQ(r.out, c.out) << c.host << " " << c.event << " " << c.policy;
    EXPECT_EQ(r.exit, std::nullopt);
  }
}

TEST_F(AgentHook, FailuresWarnAndStillReply) {
  // An invalid policy: one warning, the usual reply, nothing recorded.
  write("kestrelfin.toml", "mode = [\n");
  auto r = hook("codex", "stop", "{}");
  EXPECT_TRUE(
      r.err.starts_with("KestrelFin agent hook warning: invalid KestrelFin policy: "
                        "invalid TOML policy " +
                        dir_.file("kestrelfin.toml") + ": "))
      << r.err;
  // Exactly one line feed means the parser's message must not spread the warning over several
  // lines.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.exit, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir_.file(".kestrelfin")));

  // Input that is not JSON: the recording fails, and a session start gets
  // no coach text.
  write("kestrelfin.toml", "");
  // The empty policy would give a Codex session start the banner, as the reply table above shows,
  // so the empty output here comes from the failed recording.
  r = hook("codex", "session-start", "{nope");
  EXPECT_TRUE(r.err.starts_with("KestrelFin agent hook warning: hook input was not valid JSON: "))
      << r.err;
  EXPECT_EQ(r.out, "");

  // A policy named by KESTRELFIN_POLICY that is missing: the default.
  env_.set("KESTRELFIN_POLICY", "elsewhere/kestrelfin.toml");
  r = hook("generic", "stop", R"({"session_id":"s9"})");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(manifest("s9")["policy"]["path"].is_null());
}

TEST_F(AgentHook, PolicyEnvPathMakesItsDirectoryTheRoot) {
  ASSERT_TRUE(platform::create_dirs(dir_.file("cfg")));
  // The relative `artifact_dir` is resolved against the policy's own directory, not the project's:
  // "out" becomes `cfg/out`, and the run lies directly below it as `cfg/out/s1`.
  write("cfg/kestrelfin.toml", "artifact_dir = \"out\"\nprivacy = \"raw\"\n");
  env_.set("KESTRELFIN_POLICY", "cfg/kestrelfin.toml");
  hook("generic", "session-start", R"({"session_id":"s1"})");
  const auto m =
      json::read_json_document(*platform::read_file(dir_.file("cfg/out/s1/manifest.json")));
  ASSERT_TRUE(m);
  // The variable held a relative path, but the manifest records the full one.
  EXPECT_EQ((*m)["policy"]["path"], dir_.file("cfg/kestrelfin.toml"));
  EXPECT_EQ((*m)["privacy"], "raw");
}

TEST_F(AgentHook, TheOutputRule) {
  Console console;
  // "b" is given before "a", yet the JSON form prints "a" first: keys come out sorted, indented by
  // two spaces. The text form ignores the value, and both forms end with a line feed that the
  // caller did not pass.
  const JsonValue value = {{"b", 1}, {"a", JsonValue::array()}};
  ASSERT_TRUE(print_command_output(TextJson::Json, value, "text form", console));
  ASSERT_TRUE(print_command_output(TextJson::Text, value, "text form", console));
  EXPECT_EQ(console.captured_out(), "{\n  \"a\": [],\n  \"b\": 1\n}\ntext form\n");
  EXPECT_EQ(console.captured_err(), "");
}

}  // namespace
}  // namespace kf::cli
