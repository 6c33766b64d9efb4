// What the hooks hand back to the command line instead of printing: the
// warning lines of a recorded event and of a coach session end, and the
// reply each host expects.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hosts/capture/hook_completion.h"
#include "hosts/capture/hook_recording.h"
#include "hosts/coach/claude_session_end.h"
#include "platform/files.h"
#include "support/agent_project.h"
#include "support/test_data.h"

namespace kf::hosts {
namespace {

using HookWarnings = test::AgentProject;

// A transcript that cannot be audited must not fail the hook: the event is recorded, the run is
// marked partial and the reason comes back as a warning line. One row has no file to read, the
// other a file with nothing in it.
TEST_F(HookWarnings, AFailedTranscriptAuditIsAWarningLineOfARecordedEvent) {
  const HookContext context{AgentPolicy{}, ScopeRoot(dir_.path()), std::nullopt};
  const std::string empty = dir_.path() + "/empty.jsonl";
  // Blank content lets the file open, so this row gets past the read error and reaches the format
  // check.
  ASSERT_TRUE(platform::write_file_atomic(empty, " \n"));
  const struct {
    std::string run;
    std::string transcript;
    std::string warning;
    // The code in front of the warning's colon, which is also what the manifest stores.
    std::string issue;
  } cases[] = {
      {"run-w", "/nonexistent/t.jsonl",
       "transcript_read_error: cannot inspect transcript /nonexistent/t.jsonl: No such file or "
       "directory",
       "transcript_read_error"},
      {"run-e", empty, "unsupported_transcript_format: transcript is empty",
       "unsupported_transcript_format"},
  };
  std::vector<std::string> warnings;
  for (const auto& c : cases) {
    // The hook takes the run id from the environment. A separate id per row keeps the manifest
    // read below from being the previous row's.
    env_.set("KESTRELFIN_RUN_ID", c.run);
    warnings.clear();
    const std::string input = R"({"transcript_path":")" + c.transcript + R"("})";
    ASSERT_TRUE(run_agent_hook(AgentHost::Codex, HookEvent::Stop, context, input, warnings));
    EXPECT_EQ(warnings,
              std::vector<std::string>{"KestrelFin transcript audit warning: " + c.warning});
    const JsonValue m = manifest(c.run);
    EXPECT_EQ(m["status"], "partial") << c.run;
    // The issue list holds this one code and nothing else.
    EXPECT_EQ(m["ingest_quality"]["issues"], JsonValue({c.issue})) << c.run;
  }

  // Input that is not UTF-8 fails before anything is recorded or warned.
  warnings.clear();
  EXPECT_FALSE(run_agent_hook(AgentHost::Codex, HookEvent::Stop, context, "\xff", warnings));
  EXPECT_TRUE(warnings.empty());
}

// Tells no reply from an empty one: Codex gets "{}" at its stop events, Claude gets the bare
// advice or no line at all, and Gemini gets a JSON object even without advice.
TEST(HookReplyLine, EachHostGetsTheReplyItExpects) {
  struct Case {
    AgentHost host;
    HookEvent event;
    std::string coach;
    // None means that no line is to be printed, which differs from an empty line.
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {AgentHost::Gemini, HookEvent::SessionStart, "advice",
       R"({"hookSpecificOutput":{"additionalContext":"advice","hookEventName":"SessionStart"},)"
       R"("suppressOutput":true})"},
      {AgentHost::Gemini, HookEvent::SessionEnd, "", R"({"suppressOutput":true})"},
      {AgentHost::Claude, HookEvent::SessionStart, "advice", "advice"},
      {AgentHost::Claude, HookEvent::SessionStart, "", std::nullopt},
      {AgentHost::Codex, HookEvent::Stop, "", "{}"},
      {AgentHost::Codex, HookEvent::SubagentStop, "", "{}"},
      {AgentHost::Claude, HookEvent::SessionEnd, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hook_reply_line(c.host, c.event, c.coach), c.line)
        << as_str(c.host) << " " << as_str(c.event);
  }
}

// Signing fails here, yet the session is still audited and its line returned; only input without a
// transcript path is an error.
TEST_F(HookWarnings, ACoachSessionEndReturnsItsLineAndTheSigningWarning) {
  env_.set("KESTRELFIN_SIGNING_KEY", "abc");
  // The session id comes back in the returned line and in the folder of the coach file.
  const std::string input = R"({"session_id":"cc1","cwd":")" + dir_.path() +
                            R"(","transcript_path":")" +
                            test::test_data_path("claude/session.jsonl") + R"("})";
  std::vector<std::string> warnings;
  auto line = run_claude_session_end_hook(CoachMode::Coach, input, warnings);
  ASSERT_TRUE(line) << line.error().chained();
  ASSERT_TRUE(*line);
  EXPECT_TRUE((*line)->starts_with("KestrelFin audited Claude Code session cc1: TAS ")) << **line;
  const std::string coach = dir_.path() + "/.kestrelfin/claude-code/cc1/coach.md";
  // Only the two ends of the line are compared, as the score and the counts between them depend on
  // the audit.
  EXPECT_TRUE((*line)->ends_with(" fixes -> " + coach)) << **line;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Warning: could not sign report (")) << warnings[0];

  warnings.clear();
  // Refused before anything is warned about, although the signing key is still set.
  auto refused = run_claude_session_end_hook(CoachMode::Coach, "{}", warnings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chained(),
            "Claude Code SessionEnd input did not include transcript_path");
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace kf::hosts
