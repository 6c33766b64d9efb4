// `claude hook session-end` in process: what a bad input says and leaves,
// how the session is named and where its folder goes, the audited fixture
// with its five files, index and report line, and the writes it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "claude_fixture.h"
#include "core/text/format.h"
#include "support/test_data.h"

namespace kf::cli::claude_test {
namespace {

// Each test builds a JSON input as text, feeds it to the hook through `end`, then checks the
// captured error stream and the folder tree below the project folder. The hook exits 0 even when
// it fails, so a failure shows only in its warning line and in which files exist. Results live on
// disk and carry over between runs inside one test; several tests use this to check a second run,
// or clear the folder first so that an old result cannot pass for a new one.
constexpr const char* kFixtureSession = "7d3e9a10-4b2c-4f8e-9a1d-2c5b6e8f0a13";
constexpr const char* kWarning = "KestrelFin Claude hook warning: ";

class SessionEndTest : public ClaudeProject {
 protected:
  // The hook refuses a cwd that is not an existing directory, so the project folder has to be
  // there before any run. The base class has already made the temporary folder current, so a
  // relative "proj" in an input means this same folder.
  SessionEndTest() { std::filesystem::create_directories(dir_.file("proj")); }

  ClaudeRun end(const std::string& input) { return run({"hook", "session-end"}, input); }

  // A session-end input naming the fixture and its session, as Claude Code
  // sends it.
  std::string fixture_input(const std::string& extra = "") {
    // The id goes in through the `extra` of `input_for`, and the caller's own `extra` follows it,
    // so that must start with a comma too, as in `,"hook_event_name":"SessionEnd"`.
    return input_for(test::test_data_path("claude/session.jsonl"),
                     std::string(R"(,"session_id":")") + kFixtureSession + "\"" + extra);
  }

  // A session-end input naming `transcript` with the project folder as cwd.
  std::string input_for(const std::string& transcript, const std::string& extra = "") {
    // The pieces are joined without JSON escaping, so `transcript` must hold no quote or
    // backslash. `extra` lands right after the cwd member, so it is either empty or starts with a
    // comma.
    return R"({"transcript_path":")" + transcript + R"(","cwd":")" + dir_.file("proj") + "\"" +
           extra + "}";
  }
};

TEST_F(SessionEndTest, InputsWithoutATranscriptWarnAndCreateNothing) {
  const struct {
    const char* name;
    std::string input;
    std::string warning;  // the whole line, or its start when it ends in ": "
  } cases[] = {
      {"null path", R"({"transcript_path":null,"cwd":"proj"})",
       "Claude Code SessionEnd input did not include transcript_path\n"},
      {"empty object", "{}", "Claude Code SessionEnd input did not include transcript_path\n"},
      {"plain text", "session over", "Claude Code hook input was not valid JSON: "},
      {"empty input", "", "Claude Code hook input was not valid JSON: "},
      {"array", R"(["a.jsonl"])", "Claude Code hook input was not valid JSON: "},
      {"repeated member", R"({"transcript_path":"a.jsonl","transcript_path":"b.jsonl"})",
       "Claude Code hook input was not valid JSON: duplicate field `transcript_path`"},
      {"mistyped member", R"({"transcript_path":"a.jsonl","cwd":7})",
       "Claude Code hook input was not valid JSON: invalid type: integer `7`"},
      {"not UTF-8", "{\"transcript_path\":\"\xff.jsonl\"}", "stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClaudeRun r = end(c.input);
    EXPECT_EQ(r.exit, 0) << r.error;
    EXPECT_EQ(r.out, "");
    const std::string expected = kWarning + c.warning;
    // The trailing newline decides between an exact match and a prefix match. The repeated and
    // mistyped member cases therefore count as line starts, though they do not end in a colon and
    // a space.
    if (c.warning.ends_with("\n")) {
      EXPECT_EQ(r.err, expected);
    } else {
      // Only the start is compared, which leaves the rest of the parser's message free to change;
      // the newline check still makes sure the line is finished.
      EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    }
    // Both possible roots are checked: the working folder, used when the input gives no cwd, and
    // "proj", which the null path case names.
    EXPECT_FALSE(exists(".kestrelfin"));
    EXPECT_FALSE(exists("proj/.kestrelfin"));
  }
}

TEST_F(SessionEndTest, SessionIdIsChosenInOrderAndItsFolderMadeBeforeTheRead) {
  // A transcript that is there but cannot be read as a file.
  const std::string missing = dir_.file("gone/abc.jsonl");
  // A directory in the transcript's place passes as existing but fails to be read. With nothing at
  // that path the hook would end silently and make no folder, leaving no name to check.
  std::filesystem::create_directories(missing);
  // `session_id` wins over `sessionId`, and a null one counts as absent. With neither, the file
  // stem is used, so abc.jsonl gives "abc"; a path ending in ".." has no usable stem and falls
  // back to "session". In "a/b c" both the slash and the space become dashes, which keeps the id a
  // single folder name.
  const struct {
    const char* name;
    std::string input;
    std::string folder;
  } cases[] = {
      {"both ids", input_for(missing, R"(,"session_id":"s-one","sessionId":"s-two")"), "s-one"},
      {"camel id", input_for(missing, R"(,"sessionId":"s-two","session_id":null)"), "s-two"},
      {"file stem", input_for(missing), "abc"},
      {"no file name", input_for(dir_.file("gone") + "/.."), "session"},
      {"sanitised", input_for(missing, R"(,"session_id":"a/b c")"), "a-b-c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the folder of the previous case would still be listed, and the check for
    // exactly one name would fail.
    std::filesystem::remove_all(dir_.file("proj/.kestrelfin"));
    const ClaudeRun r = end(c.input);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(std::string(kWarning) + "Cannot read transcript: ")) << r.err;
    EXPECT_EQ(names_in("proj/.kestrelfin/claude-code"), std::vector<std::string>{c.folder});
    EXPECT_TRUE(names_in("proj/.kestrelfin/claude-code/" + c.folder).empty());
  }
}

// `claude mcp list` and the like fire a SessionEnd naming a transcript that
// never exists: that ends no session and leaves nothing. Once the session
// has a folder, a transcript gone missing is a fault worth a warning.
TEST_F(SessionEndTest, SessionEndWithoutTranscriptOrEarlierRecordLeavesNothing) {
  const std::string never = dir_.file("never/s-1.jsonl");
  const ClaudeRun r = end(input_for(never, R"(,"session_id":"s-1")"));
  EXPECT_EQ(r.exit, 0) << r.error;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists("proj/.kestrelfin"));

  // The input stays the same as in the first run; only this folder is new. It alone turns the
  // silent end into a warning.
  std::filesystem::create_directories(dir_.file("proj/.kestrelfin/claude-code/s-1"));
  const ClaudeRun later = end(input_for(never, R"(,"session_id":"s-1")"));
  EXPECT_EQ(later.err, std::string(kWarning) + "Cannot read transcript: " + never +
                           ": No such file or directory\n");
}

TEST_F(SessionEndTest, RootIsTheInputCwdMadeAbsoluteElseTheWorkingFolder) {
  const std::string missing = dir_.file("abc.jsonl");
  std::filesystem::create_directories(missing);  // there, but no file to read
  // A relative cwd is taken from the working folder.
  EXPECT_EQ(end(R"({"transcript_path":")" + missing + R"(","cwd":"proj"})").exit, 0);
  // No session id is given, so the folder takes the transcript's stem, "abc".
  EXPECT_EQ(names_in("proj/.kestrelfin/claude-code"), std::vector<std::string>{"abc"});
  // Without cwd the working folder is the root.
  EXPECT_EQ(end(R"({"transcript_path":")" + missing + R"("})").exit, 0);
  EXPECT_EQ(names_in(".kestrelfin/claude-code"), std::vector<std::string>{"abc"});
  // The artifacts of a relative cwd are named by absolute paths.
  const ClaudeRun audited =
      end(R"({"transcript_path":")" + test::test_data_path("claude/session.jsonl") +
          R"(","session_id":"rel","cwd":"proj"})");
  // The expected path is built from the current directory, not from `dir_`, because the system may
  // report the working folder with symlinks resolved, and the two spellings could then differ.
  const std::string rel_dir =
      (std::filesystem::current_path() / "proj/.kestrelfin/claude-code/rel").string();
  EXPECT_TRUE(audited.err.ends_with(" fixes -> " + rel_dir + "/coach.md\n")) << audited.err;
  EXPECT_EQ(read_json("proj/.kestrelfin/claude-code/rel/summary.json")["trace"],
            rel_dir + "/trace.json");
  // A cwd that is no folder is refused before anything is made.
  std::filesystem::remove_all(dir_.file(".kestrelfin"));
  // One cwd does not exist and the other exists but is a regular file. Both get the same message,
  // which repeats the cwd as it was written, not made absolute.
  put("file.txt", "x");
  for (const std::string cwd : {"nowhere", "file.txt"}) {
    const ClaudeRun r = end(R"({"transcript_path":")" + missing + R"(","cwd":")" + cwd + "\"}");
    EXPECT_EQ(r.err, std::string(kWarning) +
                         "Claude Code hook cwd must be an existing directory: " + cwd + "\n");
    EXPECT_FALSE(exists(".kestrelfin"));
  }
}

TEST_F(SessionEndTest, FixtureSessionWritesFiveFilesTheIndexAndTheReportLine) {
  const std::string transcript = test::test_data_path("claude/session.jsonl");
  const ClaudeRun r = end(fixture_input(R"(,"hook_event_name":"SessionEnd")"));
  ASSERT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "");
  const std::string folder = std::string("proj/.kestrelfin/claude-code/") + kFixtureSession;
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"coach.md", "fixes.json", "report.json",
                                                        "summary.json", "trace.json"}));
  const JsonValue trace = read_json(folder + "/trace.json");
  EXPECT_EQ(trace["trace_id"], kFixtureSession);
  EXPECT_EQ(trace["metadata"]["claude_transcript_path"], transcript);
  // A lower bound, so the exact number of steps in the trace is not fixed here.
  EXPECT_GE(trace["steps"].size(), 5u);

  const JsonValue report = read_json(folder + "/report.json");
  const double tas = report["score"]["score"].get<double>();
  const std::size_t fixes = report["fixes"].size();
  // This guards the fixture, not the hook: a session with a score of 85 or more and no fixes would
  // no longer exercise the advice.
  EXPECT_TRUE(tas < 85.0 || fixes > 0) << "the fixture is meant to need advice";
  EXPECT_EQ(read_json(folder + "/fixes.json"), report["fixes"]);
  EXPECT_EQ(report["manifest"]["ingest_quality"]["format"], "claude-code");

  const std::string dir = dir_.file(folder);
  const JsonValue summary = read_json(folder + "/summary.json");
  EXPECT_EQ(summary["trace_id"], kFixtureSession);
  EXPECT_EQ(summary["fix_count"], fixes);
  EXPECT_EQ(summary["trace"], dir + "/trace.json");
  EXPECT_EQ(summary["coach"], dir + "/coach.md");
  EXPECT_EQ(summary["validation_status"], "projected_only");

  const JsonValue index = read_json("proj/.kestrelfin/claude-code/index.json");
  ASSERT_TRUE(index.is_array());
  ASSERT_EQ(index.size(), 1u);
  // A copy, so that `indexed_at` can be erased. That timestamp is the one member an index element
  // has beyond the summary, and what is left must equal summary.json exactly.
  JsonValue indexed = index[0];
  ASSERT_TRUE(indexed["indexed_at"].is_string());
  EXPECT_TRUE(indexed["indexed_at"].get<std::string>().ends_with("+00:00"));
  indexed.erase("indexed_at");
  EXPECT_EQ(indexed, summary);

  // Score and fix count come from the report just read, so the line is checked against the files
  // and not against fixed numbers. The score is printed without decimals.
  EXPECT_EQ(r.err, std::string("KestrelFin audited Claude Code session ") + kFixtureSession +
                       ": TAS " + text::format_fixed(tas, 0) + "/100, " + std::to_string(fixes) +
                       " fixes -> " + dir + "/coach.md\n");

  // The same session again replaces its files and keeps one index element.
  EXPECT_EQ(end(fixture_input()).exit, 0);
  // A second element here would mean the index was appended to instead of being updated for the
  // same session id.
  EXPECT_EQ(read_json("proj/.kestrelfin/claude-code/index.json").size(), 1u);
}

TEST_F(SessionEndTest, OneStepTranscriptLeavesTheTraceAndNoReport) {
  // A prompt and its answer are two transcript lines but make one step, one short of the two an
  // audit needs.
  put("one.jsonl",
      R"({"type":"user","sessionId":"s1","message":{"role":"user","content":"Say hi"}})"
      "\n"
      R"({"type":"assistant","sessionId":"s1","message":{"id":"m1","content":[{"type":"text","text":"Hi."}],"usage":{"input_tokens":5,"output_tokens":2}}})"
      "\n");
  const ClaudeRun r = end(input_for(dir_.file("one.jsonl"), R"(,"session_id":"s1")"));
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.err, std::string(kWarning) +
                       "trace 's1' has 1 step(s); at least 2 are required for audit\n");
  // The trace is written before the step count stops the audit, so it stays while the report files
  // and the index are never made.
  EXPECT_EQ(names_in("proj/.kestrelfin/claude-code/s1"), std::vector<std::string>{"trace.json"});
  EXPECT_FALSE(exists("proj/.kestrelfin/claude-code/index.json"));
}

TEST_F(SessionEndTest, TranscriptThatIsNoConversationFailsToConvert) {
  put("empty.jsonl", R"({"type":"summary","summary":"nothing"})"
                     "\n");
  const ClaudeRun r = end(input_for(dir_.file("empty.jsonl")));
  EXPECT_EQ(r.err, std::string(kWarning) +
                       "Failed to convert Claude Code transcript: Claude Code transcript "
                       "contains no assistant/user entries\n");
  // `names_in` also returns nothing for a folder that does not exist, so this proves that no file
  // was left, not that the folder was made.
  EXPECT_TRUE(names_in("proj/.kestrelfin/claude-code/empty").empty());
}

TEST_F(SessionEndTest, LinkedSessionFoldersAreRefusedAndNothingIsWrittenThroughThem) {
  std::filesystem::create_directories(dir_.file("elsewhere"));
  std::filesystem::create_directories(dir_.file("proj/.kestrelfin"));
  // The target is a real, writable folder, so a write that followed the link would succeed and
  // show up in "elsewhere".
  std::filesystem::create_directory_symlink(dir_.file("elsewhere"),
                                            dir_.file("proj/.kestrelfin/claude-code"));
  ClaudeRun r = end(fixture_input());
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(r.err.starts_with(std::string(kWarning) +
                                "refusing to access Claude Code session artifacts through "
                                "symlink "))
      << r.err;
  EXPECT_TRUE(names_in("elsewhere").empty());

  // A linked session folder itself is refused as well.
  std::filesystem::remove(dir_.file("proj/.kestrelfin/claude-code"));
  // The parent becomes a real folder again, so the session folder's link is now the only thing
  // that can cause the refusal.
  std::filesystem::create_directories(dir_.file("proj/.kestrelfin/claude-code"));
  std::filesystem::create_directory_symlink(
      dir_.file("elsewhere"),
      dir_.file(std::string("proj/.kestrelfin/claude-code/") + kFixtureSession));
  r = end(fixture_input());
  EXPECT_TRUE(r.err.starts_with(std::string(kWarning) + "refusing to ")) << r.err;
  EXPECT_TRUE(names_in("elsewhere").empty());

  // A linked index is not written through either; the session files are.
  std::filesystem::remove(
      dir_.file(std::string("proj/.kestrelfin/claude-code/") + kFixtureSession));
  // The target holds a valid empty index, so an update through the link would change its text from
  // "[]".
  put("outside/index.json", "[]");
  std::filesystem::create_symlink(dir_.file("outside/index.json"),
                                  dir_.file("proj/.kestrelfin/claude-code/index.json"));
  r = end(fixture_input());
  EXPECT_TRUE(r.err.starts_with(std::string(kWarning) +
                                "refusing to access Claude Code session index through symlink "))
      << r.err;
  EXPECT_EQ(read("outside/index.json"), "[]");
}

TEST_F(SessionEndTest, PassiveModeReachesTheCoachReport) {
  // Calls `run` directly because `end` passes no mode.
  ASSERT_EQ(run({"hook", "session-end", "--mode", "passive"}, fixture_input()).exit, 0);
  const std::string coach =
      read(std::string("proj/.kestrelfin/claude-code/") + kFixtureSession + "/coach.md");
  EXPECT_NE(coach.find("Passive"), std::string::npos) << coach;
}

}  // namespace
}  // namespace kf::cli::claude_test
