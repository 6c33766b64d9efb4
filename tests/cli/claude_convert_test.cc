// `claude convert`: the trace id it keeps or takes from the file name, its
// two outputs and their line breaks, and the failures that write nothing.
#include <gtest/gtest.h>

#include <string>

#include "claude_fixture.h"
#include "cli/output.h"
#include "core/model/trace.h"
#include "ingest/parse_trace.h"
#include "support/test_data.h"

namespace kf::cli::claude_test {
namespace {

// One JSON entry per line, a user message and an assistant message. Neither carries a session id,
// so the trace id has to come from the file name.
constexpr const char* kNoSessionTranscript =
    R"({"type":"user","message":{"role":"user","content":"List the files"}})"
    "\n"
    R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Listing."},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}],"usage":{"input_tokens":9,"output_tokens":4}}})"
    "\n";

using ClaudeConvertTest = ClaudeProject;

TEST_F(ClaudeConvertTest, StandardOutputHoldsThePrettyTraceAndOneLineBreak) {
  const std::string fixture = test::test_data_path("claude/session.jsonl");
  const ClaudeRun r = run({"convert", fixture});
  ASSERT_EQ(r.exit, 0) << r.error;
  EXPECT_EQ(r.err, "");
  // The expected text is built from the same file by the library's own parser and writer, so the
  // comparison leaves the command nothing to add but the final line break.
  auto trace = parse_trace(test::read_test_data("claude/session.jsonl"), TraceFormat::ClaudeCode);
  ASSERT_TRUE(trace);
  EXPECT_EQ(r.out, write_trace_pretty(*trace) + "\n");
  // The session id of the entries names the trace, whatever the file is called.
  EXPECT_EQ(parse(r.out)["trace_id"], "7d3e9a10-4b2c-4f8e-9a1d-2c5b6e8f0a13");
  EXPECT_FALSE(r.out.ends_with("\n\n"));
}

TEST_F(ClaudeConvertTest, TranscriptWithoutSessionIdIsNamedAfterItsFile) {
  // The id is the file name without its folder and extension: logs/session-42.jsonl gives
  // session-42.
  put("logs/session-42.jsonl", kNoSessionTranscript);
  EXPECT_EQ(parse(run({"convert", "logs/session-42.jsonl"}).out)["trace_id"], "session-42");
  // The byte 0xFF is not valid UTF-8, so this name cannot serve as an id and a fixed one is used.
  put("logs/\xff.jsonl", kNoSessionTranscript);
  EXPECT_EQ(parse(run({"convert", "logs/\xff.jsonl"}).out)["trace_id"], "claude-code-transcript");
}

TEST_F(ClaudeConvertTest, OutCreatesItsFoldersAndHasNoFinalLineBreak) {
  put("s.jsonl", kNoSessionTranscript);
  // Neither `out` nor `out/deep` exists before this run.
  const ClaudeRun r = run({"convert", "s.jsonl", "--out", "out/deep/s.trace.json"});
  ASSERT_EQ(r.exit, 0) << r.error;
  EXPECT_EQ(r.out, "Wrote out/deep/s.trace.json\n");
  const std::string written = read("out/deep/s.trace.json");
  // Both outputs hold the same text; only standard output gets the closing line break.
  EXPECT_EQ(written + "\n", run({"convert", "s.jsonl"}).out);
  // A bare file name goes into the working folder.
  EXPECT_EQ(run({"convert", "s.jsonl", "--out", "t.json"}).out, "Wrote t.json\n");
  EXPECT_EQ(read("t.json"), written);
}

TEST_F(ClaudeConvertTest, FailuresNameTheTranscriptAndWriteNothing) {
  // The entry is valid JSON, but a summary is neither a user nor an assistant entry, so nothing is
  // left to convert.
  put("empty.jsonl", R"({"type":"summary","summary":"x"})"
                     "\n");
  ClaudeRun r = run({"convert", "empty.jsonl", "--out", "o/t.json"});
  EXPECT_EQ(r.exit, -1);
  EXPECT_EQ(r.error,
            "Failed to parse Claude Code transcript: empty.jsonl: Claude Code transcript contains "
            "no assistant/user entries");
  // The output folder must not appear either, so it may be created only after the transcript has
  // been parsed.
  EXPECT_FALSE(exists("o"));
  r = run({"convert", "missing.jsonl"});
  EXPECT_EQ(r.error,
            "Cannot read Claude Code transcript: missing.jsonl: No such file or directory");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kf::cli::claude_test
