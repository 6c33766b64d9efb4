// `claude hook session-start`: the advice line after the fixture's session
// and after a compaction, and the coach warning on bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "claude_fixture.h"
#include "support/golden.h"
#include "support/test_data.h"

namespace kf::cli::claude_test {
namespace {

// Runs the real session-end hook to leave a session record on disk, then checks what session-start
// prints from it; bad input must instead give a warning, no output and exit 0.
constexpr const char* kSessionId = "7d3e9a10-4b2c-4f8e-9a1d-2c5b6e8f0a13";

using SessionStartTest = ClaudeProject;

TEST_F(SessionStartTest, AdviceAfterTheFixtureSessionMatchesItsGolden) {
  const std::string end_input = R"({"transcript_path":")" +
                                test::test_data_path("claude/session.jsonl") +
                                R"(","session_id":")" + kSessionId + R"(","cwd":"proj"})";
  // This has to come before the session-end run, which refuses a cwd that is not an existing
  // directory and would leave no session to give advice about.
  std::filesystem::create_directories(dir_.file("proj"));
  ASSERT_EQ(run({"hook", "session-end"}, end_input).exit, 0);
  const ClaudeRun r = run({"hook", "session-start"}, R"({"cwd":"proj","source":"startup"})");
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.err, "");
  test::expect_golden("claude/session_start.txt", r.out);
  // The head shows 8 characters of the id, the paths all 36.
  EXPECT_NE(r.out.find("last session 7d3e9a10 scored"), std::string::npos);
  EXPECT_NE(r.out.find(std::string("claude-code/") + kSessionId + "/coach.md"), std::string::npos);
  // The session record is still on disk, so the empty output is due to the "compact" source alone.
  EXPECT_EQ(run({"hook", "session-start"}, R"({"cwd":"proj","source":"compact"})").out, "");
}

TEST_F(SessionStartTest, BadInputIsTheCoachWarning) {
  // The last two inputs are well-formed JSON, but a mistyped or repeated member is reported as
  // invalid all the same.
  for (const char* input : {"", "not json", R"({"source":1})", R"({"cwd":"a","cwd":"b"})"}) {
    SCOPED_TRACE(input);
    const ClaudeRun r = run({"hook", "session-start"}, input);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        r.err.starts_with("KestrelFin Claude coach warning: Claude Code SessionStart "
                          "input was not valid JSON: "))
        << r.err;
  }
}

}  // namespace
}  // namespace kf::cli::claude_test
