// Hook outcomes and the run manifest: the issue codes of terminal events and
// the merge of a previous manifest with the new outcome.
#include "hosts/capture/run_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_document.h"
#include "core/json/json_writer.h"
#include "hosts/capture/hook_recording.h"
#include "support/agent_project.h"

namespace kf::hosts {
namespace {

// What recording one event left: the warning lines, and the failure.
struct Recorded {
  // Filled by run_agent_hook through its last argument; stays empty when the context could not be
  // prepared.
  std::vector<std::string> warnings;
  // Set by whichever step failed first, the preparation of the context or the hook itself; empty
  // when both succeeded.
  std::optional<Error> error;
};

// Runs hook events end to end in the project of the base fixture and then reads the manifest and
// event files they left. The tests of the merge rules skip the hook and call
// build_agent_run_manifest through merged(), where the previous text, the outcome and the time are
// fixed.
class RunManifest : public test::AgentProject {
 protected:
  // Records `input` as `agent hook` does under the project's policy.
  Recorded record(AgentHost host, HookEvent event, const std::string& input) {
    Recorded r;
    // The context is prepared anew for each event, so a test may change the environment between
    // two calls.
    auto context = prepare_hook_context();
    if (!context) {
      r.error = context.error();
      return r;
    }
    // A premise of these tests: a project whose policy does not capture automatically is reported
    // here, close to the cause.
    EXPECT_TRUE(context->policy.captures_automatically());
    if (auto st = run_agent_hook(host, event, *context, input, r.warnings); !st) {
      r.error = st.error();
    }
    return r;
  }
};

// The cases also fix which check wins. Generic with the name "End" gives hook_event_mismatch, but
// with "Stop" it gets as far as unsupported_capture, so the name is compared first. That
// comparison is case-sensitive ("stop" is not "Stop"), and a name that is not a string, such as 7,
// is no mismatch. A path made of blanks counts as missing, and SubagentStop wants its own
// agent_transcript_path even when transcript_path is given.
TEST_F(RunManifest, TerminalEventsGetTheirIssueCodes) {
  const struct {
    AgentHost host;
    HookEvent event;
    std::string input, status, issue;
    // True for the one case in which a transcript is found but cannot be read; the others must
    // stay silent.
    bool audit_warning = false;
  } cases[] = {
      {AgentHost::Codex, HookEvent::Stop, "{}", "partial", "transcript_path_missing"},
      {AgentHost::Codex, HookEvent::SubagentStop, R"({"transcript_path":"t.jsonl"})", "partial",
       "agent_transcript_path_missing"},
      {AgentHost::Gemini, HookEvent::SessionEnd, R"({"transcriptPath":"   "})", "partial",
       "transcript_path_missing"},
      {AgentHost::Claude, HookEvent::Stop, R"({"transcript_path":"t.jsonl"})", "partial",
       "unsupported_capture"},
      {AgentHost::Codex, HookEvent::Stop, R"({"hook_event_name":"stop","transcript_path":"t"})",
       "partial", "hook_event_mismatch"},
      {AgentHost::Generic, HookEvent::Stop, R"({"hook_event_name":"Stop"})", "partial",
       "unsupported_capture"},
      {AgentHost::Generic, HookEvent::Stop, R"({"hook_event_name":"End"})", "partial",
       "hook_event_mismatch"},
      // A transcript that is there but cannot be read (a folder); one that
      // does not exist ends nothing and records no run.
      {AgentHost::Claude, HookEvent::SessionEnd, R"({"hook_event_name":7,"transcript_path":"."})",
       "partial", "transcript_read_error", true},
      {AgentHost::Claude, HookEvent::SessionStart, R"({"transcript_path":"t.jsonl"})", "running",
       "lifecycle_only"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a run of its own (r0, r1 and so on). In a shared run the manifest of one case
    // would be the previous manifest of the next and be merged into it.
    const std::string run = "r" + std::to_string(n++);
    env_.set("KESTRELFIN_RUN_ID", run);
    const Recorded r = record(c.host, c.event, c.input);
    const std::string name =
        std::string(as_str(c.host)) + " " + std::string(as_str(c.event)) + " " + c.input;
    // The streamed operands are evaluated just when the check fails, and then r.error holds a
    // value, so the dereference is valid.
    EXPECT_FALSE(r.error) << name << r.error->chained();
    EXPECT_EQ(r.warnings.size(), c.audit_warning ? 1u : 0u) << name;
    for (const std::string& line : r.warnings) {
      EXPECT_TRUE(line.starts_with("KestrelFin transcript audit warning: ")) << name << line;
    }
    const JsonValue m = manifest(run);
    EXPECT_EQ(m["status"], c.status) << name;
    EXPECT_EQ(m["ingest_quality"]["issues"], JsonValue::array({c.issue})) << name;
    // Lifecycle issues are kept apart from ingest issues and stay empty here, as no run has an
    // earlier completed capture to protect.
    EXPECT_EQ(m["lifecycle_issues"], JsonValue::array()) << name;
    EXPECT_EQ(m["capture_quality"], "partial") << name;
  }
}

TEST_F(RunManifest, FirstEventWritesTheWholeDocument) {
  // No KESTRELFIN_RUN_ID is set in this test, so the run is stored under the session id.
  record(AgentHost::Generic, HookEvent::SessionStart, R"({"session_id":"s1"})");
  auto text = platform::read_file(run_dir("s1") + "/manifest.json");
  ASSERT_TRUE(text);
  const JsonValue m = manifest("s1");
  const JsonValue e = events("s1").at(0);
  EXPECT_EQ(m["files"], JsonValue::array({"manifest.json", "events.jsonl"}));
  EXPECT_EQ(m["event_count"], 1u);
  // The manifest takes its start from the event's own timestamp and does not read the clock a
  // second time, or the two could differ.
  EXPECT_EQ(m["started_at"], e["timestamp"]);
  EXPECT_TRUE(m["ended_at"].is_null());
  EXPECT_EQ(m["status"], "running");
  EXPECT_EQ(m["policy"]["verifier"], "");
  EXPECT_TRUE(m["policy"]["path"].is_null());
  EXPECT_EQ(m["agent_id"], e["agent_id"]);
  EXPECT_FALSE(text->ends_with("\n"));
  // Checked on the raw text, because the point is the spelling: the number must be written as 0.0
  // and not as 0.
  EXPECT_NE(text->find("\"provider_token_coverage\": 0.0,"), std::string::npos) << *text;
  // Parsing and printing again must give the same bytes, which fixes indentation and member order
  // for the whole document.
  EXPECT_EQ(*text, json::to_pretty_text(m));
}

TEST_F(RunManifest, NonJsonManifestRestartsStartedAt) {
  ASSERT_TRUE(platform::create_dirs(run_dir("s1")));
  // A previous manifest that is there but does not parse is treated as if there were none: the run
  // goes on and the hook does not fail.
  write(".kestrelfin/runs/s1/manifest.json", "not json {");
  record(AgentHost::Generic, HookEvent::Stop, R"({"session_id":"s1"})");
  const JsonValue m = manifest("s1");
  EXPECT_EQ(m["started_at"], events("s1").at(0)["timestamp"]);
  // This one Stop event both starts the restarted manifest and ends it, hence the equal times.
  EXPECT_EQ(m["ended_at"], m["started_at"]);
  EXPECT_EQ(m["status"], "partial");
}

// The manifest built over a previous one, with a fixed outcome.
JsonValue merged(const std::string& previous_text, const HookOutcome& outcome,
                 HookEvent event = HookEvent::SessionStart) {
  // Stays empty when the text does not parse, so a test can also ask for a merge without a
  // predecessor.
  std::optional<JsonValue> previous;
  if (auto parsed = json::read_json_document(previous_text)) previous = *parsed;
  const JsonValue line = {{"run_id", "r"},
                          {"trace_id", "t"},
                          {"session_id", "s"},
                          {"agent_id", "a"},
                          {"parent_agent_id", nullptr}};
  const AgentPolicy policy;
  const std::optional<std::string> no_path;
  // Fixed, so that a test can expect this exact value in ended_at.
  const std::string timestamp = "2026-01-02T03:04:05+00:00";
  const ManifestUpdate update{AgentHost::Codex, event,  line,   timestamp, 4,
                              outcome,          policy, no_path};
  return build_agent_run_manifest(previous, update, JsonValue::array({"manifest.json"}));
}

TEST_F(RunManifest, ACompletedRunKeepsItsCapture) {
  const std::string completed =
      R"({"status":"completed","started_at":{"kept":true},"step_count":12,"total_tokens":99,)"
      R"("capture_quality":"complete","degraded_ingest":false,"replayable":true,)"
      R"("ingest_quality":{"status":"complete"},"audit_trace_sha256":"aa",)"
      R"("persisted_trace_sha256":"bb"})";
  // Imitates a SessionStart that arrives after the run was already completed: a partial outcome
  // whose status is then set to running.
  HookOutcome running = mark_run_partial("lifecycle_only");
  running.status = "running";
  JsonValue m = merged(completed, running);
  EXPECT_EQ(m["status"], "completed");
  // An object is no sensible start time, yet it comes back unchanged: started_at is carried over
  // without a check of its type.
  EXPECT_EQ(m["started_at"], JsonValue({{"kept", true}}));
  EXPECT_TRUE(m["ended_at"].is_null());
  EXPECT_EQ(m["step_count"], 12u);
  EXPECT_EQ(m["total_tokens"], 99u);
  EXPECT_EQ(m["capture_quality"], "complete");
  EXPECT_EQ(m["degraded_ingest"], false);
  EXPECT_EQ(m["replayable"], true);
  // The previous text has no such member, so the merge works this value out itself and does not
  // copy it.
  EXPECT_EQ(m["verification_mode"], "hermetic_replay");
  EXPECT_EQ(m["ingest_quality"], JsonValue({{"status", "complete"}}));
  EXPECT_EQ(m["audit_trace_sha256"], "aa");
  // The late event's issue is noted here, because the kept ingest_quality must go on describing
  // the completed capture.
  EXPECT_EQ(m["lifecycle_issues"], JsonValue::array({"lifecycle_only"}));

  // A later successful audit replaces the capture.
  HookOutcome done;
  done.status = "completed";
  done.capture_quality = "degraded";
  done.issues = {"zero_tokens"};
  done.step_count = 3;
  done.audit_trace_sha256 = "cc";
  m = merged(completed, done, HookEvent::Stop);
  // The new figure replaces the old one, 3 for 12; the two are not added up.
  EXPECT_EQ(m["step_count"], 3u);
  EXPECT_EQ(m["capture_quality"], "degraded");
  EXPECT_EQ(m["degraded_ingest"], true);
  EXPECT_EQ(m["lifecycle_issues"], JsonValue::array());
  EXPECT_EQ(m["ingest_quality"]["issues"], JsonValue::array({"zero_tokens"}));
  // The old hash "bb" belongs to the replaced capture. The new outcome sets no such hash, so the
  // member becomes null.
  EXPECT_TRUE(m["persisted_trace_sha256"].is_null());
  EXPECT_EQ(m["ended_at"], "2026-01-02T03:04:05+00:00");
}

// A completed run's figures are kept within limits: 99999999999 is cut to 4294967295, the largest
// 32-bit unsigned value, while 3.0 and -3 are not unsigned integers and become 0. The status must
// match exactly, so "Completed" and "completed " with a blank do not protect the earlier capture,
// and its step count 7 becomes 0. started_at does not depend on the status: "then" survives.
TEST_F(RunManifest, PreviousFiguresAreCheckedBeforeTheyAreKept) {
  const HookOutcome partial = mark_run_partial("unsupported_capture");
  const struct {
    std::string previous;
    std::string key;
    JsonValue expected;
  } cases[] = {
      {R"({"status":"completed","total_tokens":99999999999})", "total_tokens", 4294967295u},
      {R"({"status":"completed","step_count":3.0})", "step_count", 0u},
      {R"({"status":"completed","step_count":-3})", "step_count", 0u},
      {R"({"status":"completed"})", "ingest_quality",
       JsonValue({{"issues", JsonValue::array({"prior_capture_metadata_missing"})},
                  {"provider_token_coverage", 0.0},
                  {"status", "degraded"}})},
      {R"({"status":"completed"})", "capture_quality", "degraded"},
      {R"({"status":"completed"})", "degraded_ingest", true},
      {R"({"status":"Completed","step_count":7})", "status", "partial"},
      {R"({"status":"completed ","step_count":7})", "step_count", 0u},
      {R"({"status":"completed ","started_at":"then"})", "started_at", "then"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merged(c.previous, partial)[c.key], c.expected) << c.previous;
  }
  // Comparing the text also fixes the member order and the spelling 0.0, which a comparison of
  // values may not show.
  const JsonValue fallback = merged(R"({"status":"completed"})", partial)["ingest_quality"];
  EXPECT_EQ(json::to_compact_text(fallback),
            R"({"issues":["prior_capture_metadata_missing"],"provider_token_coverage":0.0,)"
            R"("status":"degraded"})");
}

TEST_F(RunManifest, IssuesAreMergedSortedOnce) {
  HookOutcome outcome = mark_run_partial("b_code");
  // The list is out of order on purpose, and b_code is also the code the outcome was made with. It
  // must still come out once, and before z_code.
  outcome.issues = {"z_code", "b_code"};
  EXPECT_EQ(merged("", outcome)["ingest_quality"]["issues"],
            JsonValue::array({"b_code", "z_code"}));
}

TEST_F(RunManifest, ReadAndWriteFailuresLeaveThePreviousManifest) {
  ASSERT_TRUE(platform::create_dirs(run_dir("s1")));
  // The link's target does not exist, so the refusal has to come from looking at the link itself
  // and not from reading through it.
  std::filesystem::create_symlink(dir_.file("elsewhere.json"), run_dir("s1") + "/manifest.json");
  Recorded r = record(AgentHost::Generic, HookEvent::SessionStart, R"({"session_id":"s1"})");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->chained(),
            "refusing to access run manifest through symlink " + run_dir("s1") + "/manifest.json");
  // The event line is already stored when the manifest step fails, so a refused manifest does not
  // lose the event.
  EXPECT_EQ(events("s1").size(), 1u);

  // A folder in the manifest's place makes the hook fail without any link being involved.
  ASSERT_TRUE(platform::create_dirs(run_dir("s2") + "/manifest.json"));
  r = record(AgentHost::Generic, HookEvent::SessionStart, R"({"session_id":"s2"})");
  EXPECT_TRUE(r.error);
  // A fresh iterator that equals the end iterator means an empty folder: the failed attempt left
  // nothing inside it.
  EXPECT_EQ(std::filesystem::directory_iterator(run_dir("s2") + "/manifest.json"),
            std::filesystem::directory_iterator());
}

}  // namespace
}  // namespace kf::hosts
