// The import command end to end, in-process in a temporary working folder:
// the output modes, batches, trace-id repair, the audit artifacts and their
// summary, the reader's warnings, and the failures with what they leave.
#include "cli/import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "core/json/json_reader.h"
#include "core/json/json_value.h"
#include "core/model/report.h"
#include "core/model/trace.h"
#include "core/provenance/digest.h"
#include "ingest/otlp_twin.h"
#include "ingest/parse_trace.h"
#include "platform/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// A native trace of `n` steps: reasoning and repeated tool calls.
std::string native_import_trace(const std::string& id, int n) {
  // Odd steps are reasoning with 40 + i tokens and even steps are tool calls with 30, so the token
  // totals in the tests can be worked out: n = 3 gives 41 + 30 + 43 = 114.
  std::string steps;
  for (int i = 1; i <= n; ++i) {
    // The comma goes in front of each step but the first, so a trace of one step is still valid
    // JSON.
    if (i > 1) steps += ",";
    if (i % 2 == 1) {
      steps += R"({"id":)" + std::to_string(i) +
               R"(,"type":"reasoning","content":"Plan the refund for order 42 step )" +
               std::to_string(i) + R"(","tokens":)" + std::to_string(40 + i) + "}";
    } else {
      // The tool calls are identical apart from their id, which makes them repeats of one another.
      steps += R"({"id":)" + std::to_string(i) +
               R"(,"type":"tool_call","content":"lookup order 42","tokens":30,)"
               R"("tool_name":"lookup","tool_success":true})";
    }
  }
  // The text ends in exactly "]}" with nothing after it. NativeTraceCopiedStepByStep relies on
  // this to insert one more step before those two characters.
  return R"({"trace_id":")" + id + R"(","agent_name":"refunds","framework":"native","steps":[)" +
         steps + "]}";
}

struct ImportRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Each test works in its own temporary folder, which is both the current directory and the parent
// of HOME. The current directory and the environment belong to the whole process, so tests of this
// fixture must not run in parallel threads.
class ImportTest : public ::testing::Test {
 protected:
  // The path dir_.file("home") is only named here, not created, so HOME points to a folder that
  // does not exist when a test starts.
  ImportTest() : env_({"HOME", "USERPROFILE", "KESTRELFIN_SIGNING_KEY"}) {
    env_.set("HOME", dir_.file("home"));
    // The old directory has to be read before the switch, since the destructor has nothing else to
    // go back to.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // The destructor body runs before the members are destroyed, so the process has left the
  // temporary folder by the time dir_ goes away.
  ~ImportTest() override { std::filesystem::current_path(old_cwd_); }

  // Writes `text` to `relative` under the working folder, parents included.
  void put(const std::string& relative, const std::string& text) {
    const std::filesystem::path p(relative);
    // A bare name such as "a.json" has no parent path, and there is then no folder to create.
    if (p.has_parent_path()) {
      ASSERT_TRUE(platform::create_dirs(p.parent_path().string()));
    }
    // A failed ASSERT returns from this helper only. The test is marked as failed but carries on
    // with its next line.
    ASSERT_TRUE(platform::write_file_atomic(relative, text));
  }

  // ASSERT needs a function that returns void, so a failed read is recorded with EXPECT and an
  // empty string is returned in place of the text.
  std::string read(const std::string& relative) {
    auto text = platform::read_file(relative);
    EXPECT_TRUE(text) << relative;
    return text ? *text : std::string();
  }

  bool exists(const std::string& relative) { return std::filesystem::exists(relative); }

  // Goes through run_main, so argument parsing, the exit status and the "Error: " line are tested
  // along with the command. The console captures both streams, and relative paths in the arguments
  // resolve against the temporary folder.
  ImportRun run(std::vector<std::string> args) {
    args.insert(args.begin(), "import");
    Console console;
    const int status = run_main(args, console);
    return {status, console.captured_out(), console.captured_err()};
  }

  // The printed list of summaries.
  JsonValue summaries(const ImportRun& r) { return value_of(r.out); }

  // Text that does not parse fails the test and yields a default JsonValue, so the caller still
  // has a value to compare.
  static JsonValue value_of(const std::string& text) {
    json::Reader reader(text);
    auto v = reader.read_any();
    EXPECT_TRUE(v) << text;
    return v ? *v : JsonValue();
  }

  // The order of these members matters: dir_ is constructed before env_ and is destroyed after it,
  // and the constructor uses both.
  test::TempDir dir_;
  test::ScopedEnv env_;
  std::filesystem::path old_cwd_;
};

TEST_F(ImportTest, NoInputFails) {
  const ImportRun r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no import files found\n");
}

// Without --out the trace itself goes to standard output, not a list of summaries. The expected
// text is built by reading the same input and printing it with the model's own writer.
TEST_F(ImportTest, OneFileWithoutOutIsPrintedAndNothingWritten) {
  put("in/a.json", native_import_trace("t-a", 3));
  const ImportRun r = run({"in/a.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto trace = Trace::from_json_text(native_import_trace("t-a", 3));
  ASSERT_TRUE(trace);
  std::string pretty;
  trace->write_json_pretty(pretty);
  // Printed output ends with a line feed, while the file written by --out does not, as OutputModes
  // checks.
  EXPECT_EQ(r.out, pretty + "\n");
  EXPECT_EQ(r.err, "");
  std::vector<std::string> entries;
  // The walk covers the whole working folder, HOME included, so a stray file left in either place
  // would show up in the list.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    entries.push_back(std::filesystem::relative(e.path(), dir_.path()).string());
  }
  // Directory iteration has no defined order, so the entries are sorted before they are compared.
  std::ranges::sort(entries);
  EXPECT_EQ(entries, (std::vector<std::string>{"in", "in/a.json"}));
}

TEST_F(ImportTest, OutputModes) {
  put("a.json", native_import_trace("t-a", 3));
  std::string pretty;
  // The result is dereferenced without a check, which holds only while native_import_trace
  // produces a trace that parses.
  Trace::from_json_text(native_import_trace("t-a", 3))->write_json_pretty(pretty);

  // An --out with an extension is the file itself, parents created.
  const ImportRun file = run({"a.json", "--out", "deep/b.json"});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(read("deep/b.json"), pretty) << "no trailing line feed";
  // With --out, standard output carries a list with one summary per input. The tokens are the sum
  // over the steps, 41 + 30 + 43 = 114.
  EXPECT_EQ(file.out, R"([
  {
    "input": "a.json",
    "steps": 3,
    "tokens": 114,
    "trace": "deep/b.json",
    "trace_id": "t-a"
  }
]
)");

  // Without an extension it is a directory, whatever exists on disk.
  const ImportRun dir = run({"a.json", "--out", "outdir"});
  EXPECT_EQ(dir.status, 0) << dir.err;
  // In directory mode the output name is the input's stem plus ".trace.json", so a.json becomes
  // a.trace.json.
  EXPECT_EQ(read("outdir/a.trace.json"), pretty);
  EXPECT_EQ(summaries(dir)[0]["trace"], "outdir/a.trace.json");
}

TEST_F(ImportTest, DirectoryIsABatch) {
  // An unreadable a.json shows that the missing --out is refused first.
  put("dir/a.json", "{ not json");
  put("dir/b.jsonl", test::read_test_data("ingest/claude_code_session.jsonl"));
  // The extension .txt is not picked up from a directory, which is why the batch below has two
  // rows and not three.
  put("dir/c.txt", "ignored");
  const ImportRun refused = run({"dir"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "Error: --out <DIR> is required when importing multiple files or a directory\n");

  // A directory holding a single file is a batch too.
  put("one/b.jsonl", test::read_test_data("ingest/claude_code_session.jsonl"));
  // What counts is that the argument is a directory, not how many files it holds, so --out is
  // required here as well.
  EXPECT_EQ(run({"one"}).status, 2);

  // Replaces the unreadable a.json, as the batch could not succeed with it.
  put("dir/a.json", native_import_trace("t-a", 2));
  const ImportRun r = run({"dir", "--out", "results.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // For a batch, --out names a directory even when it has an extension. The same "results.json"
  // would be a file for a single input.
  EXPECT_TRUE(std::filesystem::is_directory("results.json"));
  const JsonValue list = summaries(r);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["input"], "dir/a.json");
  EXPECT_EQ(list[0]["trace"], "results.json/a.trace.json");
  EXPECT_EQ(list[1]["input"], "dir/b.jsonl");
  EXPECT_EQ(list[1]["trace"], "results.json/b.trace.json");
  EXPECT_TRUE(exists("results.json/a.trace.json"));
  EXPECT_TRUE(exists("results.json/b.trace.json"));
  EXPECT_FALSE(exists("results.json/c.trace.json"));
}

// The repaired id is the file name without its extension, so session.jsonl becomes "session".
TEST_F(ImportTest, TraceIdRepair) {
  // A Claude Code session without a session id takes the stem of its file;
  // an id that only starts like the placeholder stays.
  put("session.jsonl",
      R"({"type":"user","message":{"role":"user","content":"Refund order 42"}})"
      "\n"
      R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":5,"output_tokens":3},)"
      R"("content":[{"type":"text","text":"Done."}]}})"
      "\n");
  // This id begins with "claude-code-transcript" but goes on with "-2", so it must be left alone.
  put("kept.json", native_import_trace("claude-code-transcript-2", 2));
  // So do a Codex rollout and a Gemini CLI session that name none.
  put("rollout.jsonl",
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":"ok"}})"
      "\n");
  put("chat.jsonl", R"({"$set":{"lastUpdated":"t"}})"
                    "\n"
                    R"({"id":"g","type":"gemini","content":"ok"})"
                    "\n");
  const ImportRun r =
      run({"session.jsonl", "kept.json", "rollout.jsonl", "chat.jsonl", "--out", "o"});
  // The inputs were given as session, kept, rollout, chat, yet the summaries come back in path
  // order: chat, kept, rollout, session. The indexes below depend on that order.
  EXPECT_EQ(r.status, 0) << r.err;
  const JsonValue list = summaries(r);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["trace_id"], "chat");
  EXPECT_EQ(list[1]["trace_id"], "claude-code-transcript-2");
  EXPECT_EQ(list[2]["trace_id"], "rollout");
  EXPECT_EQ(list[3]["trace_id"], "session");
  // Reads the file back to show that the repaired id is in the written trace and not just in the
  // summary.
  auto written = Trace::from_json_text(read("o/session.trace.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->trace_id, "session");
}

TEST_F(ImportTest, AuditWritesTheArtifactSet) {
  put("a.json", native_import_trace("t-a", 6));
  const ImportRun r = run({"a.json", "--audit", "--out", "out/x.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The artifacts take the output path without its last extension, so out/x.json yields
  // out/x.report.json and the rest. The six steps add up to 41 + 30 + 43 + 30 + 45 + 30 = 219
  // tokens.
  EXPECT_EQ(r.out, R"([
  {
    "coach": "out/x.coach.md",
    "fixes": "out/x.fixes.json",
    "input": "a.json",
    "report": "out/x.report.json",
    "steps": 6,
    "summary": "out/x.summary.json",
    "tokens": 219,
    "trace": "out/x.json",
    "trace_id": "t-a"
  }
]
)");
  auto report = TraceReport::from_json_text(read("out/x.report.json"));
  ASSERT_TRUE(report) << report.error().chained();
  ASSERT_TRUE(report->manifest);
  // Hashing the bytes on disk ties the report to the converted file. A trace file that differed
  // from the hashed text by as little as a final line feed would fail here.
  EXPECT_EQ(report->manifest->trace_sha256, sha256_hex(read("out/x.json")))
      << "the manifest hashes the trace file as written";
  ASSERT_TRUE(report->manifest->ingest_quality);
  // Without --from the label is "auto", the name of the option's default and not of the format
  // that was found.
  EXPECT_EQ(report->manifest->ingest_quality->format, "auto");

  auto fixes = Fix::list_from_json_text(read("out/x.fixes.json"));
  ASSERT_TRUE(fixes);
  // The fixes file must hold the same list as the report, so the two artifacts cannot drift apart.
  EXPECT_EQ(*fixes, report->fixes);
  const std::string coach = read("out/x.coach.md");
  EXPECT_TRUE(coach.starts_with("# KestrelFin Coach\n\n- Trace: `out/x.json`\n")) << coach;
  EXPECT_NE(coach.find("- Mode: `Coach` - no prompts"), std::string::npos);
  EXPECT_NE(coach.find("- Format: `auto`\n"), std::string::npos);

  const JsonValue summary = value_of(read("out/x.summary.json"));
  // Pins the number of keys, so a key added to the summary or dropped from it has to be reflected
  // here.
  EXPECT_EQ(summary.size(), 15u);
  EXPECT_EQ(summary["schema_version"], "kestrelfin-summary/v1");
  EXPECT_EQ(summary["trace"], "out/x.json");
  EXPECT_EQ(summary["report"], "out/x.report.json");
  EXPECT_EQ(summary["fix_count"], report->fixes.size());
  EXPECT_EQ(summary["validated"], false);

  // The --from text labels the ingest quality; directory mode names the
  // artifacts after the ".trace" stem.
  const ImportRun named = run({"a.json", "--from", "raw", "--audit", "--out", "runs"});
  EXPECT_EQ(named.status, 0) << named.err;
  // The trace is runs/a.trace.json. Dropping the last extension leaves "a.trace", hence the double
  // name a.trace.report.json.
  auto raw = TraceReport::from_json_text(read("runs/a.trace.report.json"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->manifest->ingest_quality->format, "raw");
  for (const char* f :
       {"runs/a.trace.fixes.json", "runs/a.trace.coach.md", "runs/a.trace.summary.json"}) {
    EXPECT_TRUE(exists(f)) << f;
  }
}

// A report of import --audit verified against the original export rather
// than the converted trace: the tamper verdict names the file to use.
TEST_F(ImportTest, VerifyingAgainstTheOriginalNamesTheConvertedTrace) {
  put("a.json", native_import_trace("t-a", 6));
  // An ASSERT, because the cases below have no report to verify if the audit fails.
  ASSERT_EQ(run({"a.json", "--audit", "--out", "runs"}).status, 0);
  const std::string hint =
      "This report was made from the converted trace written beside it, not from the original "
      "export: verify it against runs/a.trace.json";
  struct Case {
    std::vector<std::string> args;
    int status;
    // Whether the hint is expected. It belongs to the mismatch with the original export and must
    // stay away when the converted trace itself is verified.
    bool hinted;
  } cases[] = {
      {{"verify", "runs/a.trace.report.json", "a.json"}, 1, true},
      {{"verify", "runs/a.trace.report.json", "a.json", "--format", "json"}, 1, true},
      {{"verify", "runs/a.trace.report.json", "runs/a.trace.json"}, 0, false},
  };
  for (const Case& c : cases) {
    Console console;
    // Calls run_main directly because run() would put "import" in front of the "verify" arguments.
    const int status = run_main(c.args, console);
    EXPECT_EQ(status, c.status) << c.args.size();
    // The two streams are joined, so the hint counts wherever it is printed, in the text form as
    // well as in the JSON form.
    const std::string all = console.captured_out() + console.captured_err();
    EXPECT_EQ(all.find(hint) != std::string::npos, c.hinted) << all;
  }
}

TEST_F(ImportTest, Failures) {
  // One step is enough for a plain import but below the minimum of two for an audit.
  put("one.json", native_import_trace("t-one", 1));
  put("good.json", native_import_trace("t-good", 3));
  // Valid JSON whose "steps" is a number and not a list, so it fails as a trace rather than as
  // JSON.
  put("bad.json", "{\"steps\": 5}");
  // The folder name sorts after "good.json", so in the batch below the good file is converted
  // before this one fails.
  put("zz/bad.json", "{\"steps\": 5}");
  // Neither 0xFF nor 0xFE can occur in UTF-8, so the text is refused before any format is
  // considered.
  put("notutf8.json", "\xff\xfe");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"one.json", "--audit", "--out", "o1"},
       "Error: trace 't-one' has 1 step(s); at least 2 are required for audit\n"},
      {{"good.json", "--audit"}, "Error: --out <PATH> is required when --audit is set\n"},
      {{"missing.json"},
       "Error: Cannot read import input: missing.json: No such file or directory\n"},
      {{"notutf8.json"},
       "Error: Failed to import notutf8.json: stream did not contain valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    const ImportRun r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    // Standard output stays empty on failure, so a script that reads it never receives part of a
    // result.
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // The name "o1" has no extension and is therefore a directory, which makes this the path the
  // report would have had.
  EXPECT_FALSE(exists("o1/one.trace.report.json")) << "nothing of a refused audit";

  const ImportRun parse = run({"bad.json"});
  EXPECT_EQ(parse.status, 2);
  // Only the prefix is compared, because what follows is the parser's own wording.
  EXPECT_TRUE(parse.err.starts_with("Error: Failed to import bad.json: ")) << parse.err;

  // The first file stays written; nothing is printed.
  const ImportRun second = run({"good.json", "zz/bad.json", "--out", "batch"});
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.out, "");
  // A batch is not undone when a later file fails, and as no summary is printed, the files on disk
  // are the only sign of what was done.
  EXPECT_TRUE(exists("batch/good.trace.json"));

  // A directory that cannot be created: named, with the system's reason.
  const ImportRun blocked = run({"good.json", "--out", "good.json/sub"});
  // The name good.json is a regular file, so no folder can be made below it and the system answers
  // "Not a directory".
  EXPECT_EQ(blocked.status, 2);
  EXPECT_EQ(blocked.err, "Error: Cannot create folder good.json/sub: Not a directory\n");
}

// A native trace is written one step at a time: the file and the summary are
// the whole reading's (its placeholder id repaired), and a trace that does
// not read fails as the whole reading does, without making the folder.
TEST_F(ImportTest, NativeTraceCopiedStepByStep) {
  // The input is awkward for a step-by-step copy: it starts with a byte order mark, its steps are
  // numbered 2 then 1, and its trace_id comes after the steps, although that id is a placeholder
  // that must be replaced.
  const std::string text =
      "\xEF\xBB\xBF"
      R"({"steps":[{"id":2,"content":"b","tokens":5},{"id":1,"content":"a","tokens":4}],)"
      R"("trace_id":"codex-transcript","agent_name":"x","framework":"native"})";
  put("in/a.json", text);
  const ImportRun r = run({"in/a.json", "--out", "new/deeper/x.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto whole = parse_trace(text, TraceFormat::Auto);
  ASSERT_TRUE(whole);
  // The function parse_trace is given only the text and knows no file name, so the expected id,
  // the stem of in/a.json, is set by hand.
  whole->trace_id = "a";
  std::string pretty;
  whole->write_json_pretty(pretty);
  // The two outputs must match byte for byte, which makes the whole reading the reference for the
  // layout and the order of the steps.
  EXPECT_EQ(read("new/deeper/x.json"), pretty);
  EXPECT_EQ(r.out, R"([
  {
    "input": "in/a.json",
    "steps": 2,
    "tokens": 9,
    "trace": "new/deeper/x.json",
    "trace_id": "a"
  }
]
)");

  std::string bad = native_import_trace("t-bad", 3);
  // Inserts a fourth step before the closing "]}". The first three are valid, so the error, a
  // token count of -1, appears only after good steps have been read.
  bad.insert(bad.size() - 2, R"(,{"id":4,"content":"c","tokens":-1})");
  put("bad.json", bad);
  // Supplies the expected cause, so the message has to match the whole reading's without its
  // wording being repeated here.
  auto error = parse_trace(bad, TraceFormat::Raw);
  ASSERT_FALSE(error);
  for (const char* from : {"auto", "raw"}) {
    const ImportRun refused = run({"bad.json", "--from", from, "--out", "fresh/b.json"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(
        refused.err,
        "Error: " + Error::with_cause("Failed to import bad.json", error.error()).chained() + "\n");
    // Checked in both rounds, so neither format may create the output folder before the trace has
    // proved readable.
    EXPECT_FALSE(exists("fresh")) << from;
  }
}

// An OTLP protobuf file reads as its JSON twin; the host transcript formats
// can be named.
TEST_F(ImportTest, ProtobufFilesAndNamedTranscriptFormats) {
  const std::string json = test::read_test_data("ingest/otlp/genai_export.json");
  put("run.json", json);
  // Both files have the stem "run", so an id taken from the file name could not make the outputs
  // differ.
  put("run.pb", test::otlp_protobuf_twin(json));
  const ImportRun from_json = run({"run.json"});
  const ImportRun from_bytes = run({"run.pb"});
  EXPECT_EQ(from_bytes.status, 0) << from_bytes.err;
  EXPECT_EQ(from_bytes.out, from_json.out);

  const std::string rollout =
      R"({"type":"session_meta","payload":{"id":"cx"}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"text":"plan"}]}})"
      "\n";
  put("rollout.jsonl", rollout);
  const ImportRun named = run({"rollout.jsonl", "--from", "codex"});
  EXPECT_EQ(named.status, 0) << named.err;
  // The session's own id "cx" wins over the stem "rollout". The value is the trace object and not
  // a list, because no --out was given.
  EXPECT_EQ(value_of(named.out)["trace_id"], "cx");
  const ImportRun wrong = run({"rollout.jsonl", "--from", "gemini"});
  // A named format is binding: the file that was just read as codex is refused as gemini, with no
  // fallback to detection.
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err,
            "Error: Failed to import rollout.jsonl: Gemini CLI transcript produced no auditable "
            "messages\n");
}

// Two inputs that would write one output file are refused before anything
// is written, naming both; the first trace is never silently replaced.
TEST_F(ImportTest, CollidingOutputNamesAreRefused) {
  put("x/run.json", native_import_trace("first", 2));
  put("y/run.json", native_import_trace("second", 3));
  // The two run files lie in different subfolders of exports, so the second case also needs the
  // directory to be searched below its top level.
  put("exports/a/run.json", native_import_trace("a", 2));
  // The extension differs from that of a/run.json, but it is dropped when the output is named, so
  // both map to run.trace.json.
  put("exports/b/run.jsonl", native_import_trace("b", 2));
  put("exports/c/other.json", native_import_trace("c", 2));
  struct Case {
    std::vector<std::string> args;
    std::string err;
    // The --out folder of the case, which must not exist after the refusal.
    const char* out;
  } cases[] = {
      {{"x/run.json", "y/run.json", "--out", "o"},
       "Error: x/run.json and y/run.json would both be written to o/run.trace.json: import them "
       "into separate --out folders, or rename one\n",
       "o"},
      {{"exports", "--out", "p", "--audit"},
       "Error: exports/a/run.json and exports/b/run.jsonl would both be written to "
       "p/run.trace.json: import them into separate --out folders, or rename one\n",
       "p"},
  };
  for (const Case& c : cases) {
    const ImportRun r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_FALSE(exists(c.out)) << c.args[0] << ": nothing written";
  }
  // Distinct names in different folders are fine.
  const ImportRun ok = run({"x/run.json", "exports/c/other.json", "--out", "q"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // The subfolders of the inputs are not repeated below q, which is why equal stems collide in the
  // first place.
  EXPECT_TRUE(exists("q/run.trace.json"));
  EXPECT_TRUE(exists("q/other.trace.json"));
}

TEST_F(ImportTest, ReaderWarningsGoToStandardError) {
  put("spans.json", test::read_test_data("ingest/otlp/three_traces.json"));
  const ImportRun r = run({"spans.json", "--out", "o.json"});
  // Spans left out by the reader are a warning and not an error: the status is 0 even though only
  // 2 of 4 were kept.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("WARNING: ")) << r.err;
  EXPECT_NE(r.err.find("(kept 2 of 4 spans)\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kf::cli
