// `agent run` against the built executable: its wrapper hooks run that
// executable, so the command cannot run inside the test binary.
#include "cli/agent/agent_run.h"

#include <gtest/gtest.h>

#include <regex>

#include "agent_fixture.h"
#include "core/provenance/digest.h"
#include "support/child_process.h"

namespace kf::cli {
namespace {

using agent_test::AgentProject;

// Starts the built program in the fixture's project, has the wrapped command write its environment
// to a file, and compares that with the events the hooks recorded. run() returns the exit code and
// both output streams in a BinaryRun. child_env() reads env.txt, so the command that writes it
// must have finished first. run_ids() lists the run folders, and their number shows whether
// commands shared a run or stopped before one began.
struct BinaryRun {
  std::optional<int> exit;
  std::string out, err;
};

class AgentRun : public AgentProject {
 protected:
  BinaryRun run(std::vector<std::string> args, platform::EnvChanges env = {}) {
    args.insert(args.begin(), {KF_KESTRELFIN_BINARY, "agent", "run"});
    // These entries go in front of the caller's, so context from the session that runs the tests
    // does not leak in, while a variable that a test passes itself still reaches the program.
    for (const auto& name : agent_test::context_env_names()) env.insert(env.begin(), {name, {}});
    test::ChildProcess child({args, dir_.path(), env});
    const auto exit = child.wait_exit(std::chrono::seconds(60));
    return {exit, child.stdout_text(), child.stderr_text()};
  }

  // The variables the child saw, from the file it wrote them to.
  std::map<std::string, std::string> child_env() const {
    std::map<std::string, std::string> vars;
    auto text = platform::read_file(dir_.file("env.txt"));
    if (!text) return vars;
    std::size_t start = 0;
    while (start < text->size()) {
      // Only the first equals sign splits, so A=b=c gives A the value b=c, and a line without one
      // is skipped. Without a final line feed end is npos: substr stops at the end of the text,
      // and the break is needed because npos + 1 wraps to 0 and would start the loop over.
      const std::size_t end = text->find('\n', start);
      const std::string line = text->substr(start, end - start);
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return vars;
  }

  std::vector<std::string> run_ids() const {
    std::vector<std::string> ids;
    std::error_code ec;
    // With the error code a missing runs folder gives an empty list instead of an exception, which
    // the tests that expect no run rely on. The order is unspecified, so callers index the list
    // only after checking that it holds one entry.
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(".kestrelfin/runs"), ec)) {
      ids.push_back(e.path().filename().string());
    }
    return ids;
  }
};

// The payload digest the stop hook records for a wrapper input.
std::string stop_payload(const JsonValue& e, int exit_code) {
  // Rebuilds the hook's input from the ids in the event itself and hashes it. Equal digests
  // therefore show that the hook was given this exit code, although the event holds only the
  // digest.
  RunContext c;
  c.agent_id = e["agent_id"];
  c.parent_agent_id = e["parent_agent_id"];
  c.run_id = e["run_id"];
  c.session_id = e["session_id"];
  return sha256_hex(wrapper_hook_input(c, exit_code));
}

TEST_F(AgentRun, ExitsWithTheChildCodeAndRecordsStartAndStop) {
  const auto r = run({"--", "sh", "-c", "env > env.txt; exit 7"});
  EXPECT_EQ(r.exit, 7) << r.err;
  EXPECT_EQ(r.err, "");
  const auto ids = run_ids();
  ASSERT_EQ(ids.size(), 1u);
  const auto lines = events(ids[0]);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["metadata"]["lifecycle_event"], "session_start");
  EXPECT_EQ(lines[1]["metadata"]["lifecycle_event"], "stop");
  EXPECT_EQ(lines[1]["metadata"]["payload_sha256"], stop_payload(lines[1], 7));
  EXPECT_EQ(lines[0]["framework"], "generic");
  const JsonValue m = manifest(ids[0]);
  EXPECT_EQ(m["status"], "partial");
  EXPECT_EQ(m["ingest_quality"]["issues"], JsonValue::array({"unsupported_capture"}));
  EXPECT_EQ(m["event_count"], 2u);

  const auto env = child_env();
  EXPECT_EQ(env.at("KESTRELFIN_RUN_ID"), ids[0]);
  EXPECT_TRUE(ids[0].starts_with("run-")) << ids[0];
  EXPECT_EQ(env.at("KESTRELFIN_AGENT_ID"), lines[0]["agent_id"]);
  EXPECT_EQ(env.at("KESTRELFIN_PARENT_AGENT_ID"), lines[0]["parent_agent_id"]);
  EXPECT_NE(env.at("KESTRELFIN_AGENT_ID"), env.at("KESTRELFIN_PARENT_AGENT_ID"));
  EXPECT_EQ(env.at("KESTRELFIN_SESSION_ID"), lines[0]["session_id"]);
  EXPECT_EQ(env.at("KESTRELFIN_POLICY"), dir_.file("kestrelfin.toml"));
  const std::string& tp = env.at("TRACEPARENT");
  EXPECT_TRUE(std::regex_match(tp, std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-01"))) << tp;
  EXPECT_EQ(env.at("traceparent"), tp);
  // The header is 00-, then 32 trace digits from offset 3, a dash at 35, and 16 span digits from
  // offset 36.
  EXPECT_EQ(env.at("KESTRELFIN_TRACE_ID"), tp.substr(3, 32));
  EXPECT_EQ(env.at("KESTRELFIN_PARENT_SPAN_ID"), tp.substr(36, 16));
  EXPECT_EQ(lines[0]["trace_id"], tp.substr(3, 32));
}

TEST_F(AgentRun, InheritedContextAndNesting) {
  const std::string lower = "00-" + std::string(32, 'a') + "-" + std::string(16, 'b') + "-01";
  const std::string upper = "00-" + std::string(32, 'c') + "-" + std::string(16, 'd') + "-01";
  // The argument after the script becomes $0, so the inner command starts the same built program.
  // The outer environment is saved before the inner run starts.
  const auto r =
      run({"--", "sh", "-c", "env > outer.txt; \"$0\" agent run -- sh -c 'env > env.txt'",
           KF_KESTRELFIN_BINARY},
          {{"traceparent", lower},
           {"TRACEPARENT", upper},
           {"KESTRELFIN_AGENT_ID", "outer-agent"},
           {"KESTRELFIN_POLICY", "rel/policy.toml"}});
  EXPECT_EQ(r.exit, 0) << r.err;
  const auto inner = child_env();
  // child_env() reads just the one name, so the inner variables are taken first and the outer file
  // is then moved over it.
  std::filesystem::rename(dir_.file("outer.txt"), dir_.file("env.txt"));
  const auto outer = child_env();
  // The two spellings carry different ids, which shows that the lowercase one wins.
  EXPECT_EQ(outer.at("TRACEPARENT"), lower);
  EXPECT_EQ(outer.at("KESTRELFIN_PARENT_AGENT_ID"), "outer-agent");
  EXPECT_EQ(outer.at("KESTRELFIN_POLICY"), "rel/policy.toml");
  EXPECT_EQ(inner.at("KESTRELFIN_RUN_ID"), outer.at("KESTRELFIN_RUN_ID"));
  EXPECT_EQ(inner.at("KESTRELFIN_SESSION_ID"), outer.at("KESTRELFIN_SESSION_ID"));
  // Each level names the one above it as parent, while run and session stay the same.
  EXPECT_EQ(inner.at("KESTRELFIN_PARENT_AGENT_ID"), outer.at("KESTRELFIN_AGENT_ID"));
  // The policy path named a missing file: the hooks used the default policy,
  // and all four events went into the one run.
  ASSERT_EQ(run_ids().size(), 1u);
  // Two nested wrappers with a start and a stop each make four.
  EXPECT_EQ(events(run_ids()[0]).size(), 4u);
}

TEST_F(AgentRun, FailuresBeforeAndAtTheStart) {
  auto r = run({"--"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, "Error: agent run requires a command after `--`\n");

  // The header has the right shape, but W3C trace context forbids a trace id of all zeros.
  r = run({"--", "true"},
          {{"TRACEPARENT", "00-" + std::string(32, '0') + "-" + std::string(16, 'b') + "-01"}});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, "Error: TRACEPARENT must be a valid W3C version 00 trace context\n");
  // Both errors come before the start hook, so no run folder exists yet.
  EXPECT_TRUE(run_ids().empty());

  r = run({"--", "kf-no-such-program"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err,
            "Error: failed to start child command \"kf-no-such-program\": No such file or "
            "directory\n");
  // The start hook runs before the command is launched. A program that cannot be started therefore
  // leaves a run with a start and no stop.
  ASSERT_EQ(run_ids().size(), 1u);
  const auto lines = events(run_ids()[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["metadata"]["lifecycle_event"], "session_start");
}

TEST_F(AgentRun, SignalDeathAndUnreadHookInput) {
  auto r = run({"--", "sh", "-c", "kill -TERM $$"});
  // A death by signal is reported as 128 plus its number, as shells do: SIGTERM is 15, so 143. The
  // stop hook gets the same value.
  EXPECT_EQ(r.exit, 143) << r.err;
  ASSERT_EQ(run_ids().size(), 1u);
  const auto lines = events(run_ids()[0]);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["metadata"]["payload_sha256"], stop_payload(lines[1], 143));

  // Mode off: the hooks exit without reading their input.
  write("kestrelfin.toml", "mode = \"off\"\n");
  r = run({"--", "sh", "-c", "exit 3"});
  EXPECT_EQ(r.exit, 3);
  // Hooks that leave their input unread must not cause an error message or replace the command's
  // own code.
  EXPECT_EQ(r.err, "");
  // Still the one run from the first command, as mode off records nothing.
  EXPECT_EQ(run_ids().size(), 1u);
}

}  // namespace
}  // namespace kf::cli
