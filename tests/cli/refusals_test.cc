// What the real executable prints and refuses: error lines that escape the
// names and texts taken from input while an error's own hint lines stay
// lines, the chat-log advice, short traces that export skips as audit does,
// negative prices, URLs without an http or https scheme, write failures that
// name their file with the command's own context; and, a table each, help
// and notes that say what the commands do, figures that stay within what
// they are taken from, nothing lost or ignored without a word, and messages
// that name the way out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/child_process.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// A native trace of `steps` reasoning steps with id `id`.
std::string refusal_trace(const std::string& id, int steps) {
  std::string out =
      R"({"trace_id":")" + id + R"(","agent_name":"a","framework":"native","steps":[)";
  for (int i = 1; i <= steps; ++i) {
    // The comma goes before each step but the first, so the array has no trailing comma; zero
    // steps give an empty array.
    if (i != 1) out += ",";
    // Ids count up from 1 and step i carries 40 + i tokens: a six-step trace has ids 1 to 6 and 41
    // + 42 + 43 + 44 + 45 + 46 = 261 tokens. The simulate messages below quote this id range.
    out += R"({"id":)" + std::to_string(i) + R"(,"type":"reasoning","content":"look up order )" +
           std::to_string(i) + R"( and report it","tokens":)" + std::to_string(40 + i) + "}";
  }
  return out + "]}";
}

struct RefusalRun {
  // Stays -1 when no exit status could be had, which matches none of the statuses the tests expect
  // (0, 1 or 2).
  int status = -1;
  std::string out, err;
};

// One run of the executable and the exit status and standard error it
// must end with.
struct MessageCase {
  const char* name;
  // The arguments without the executable, which run() puts in front.
  std::vector<std::string> args;
  int status;
  // Compared whole, so one extra line or a missing line feed fails the case. Standard output is
  // not looked at for these cases.
  std::string err;
};

// One run, the status it ends with and parts of its output.
struct ClaimCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out_has;
  std::vector<std::string> err_has;
  // Parts that must appear in neither stream. This field and env have defaults, so a case may stop
  // after err_has.
  std::vector<std::string> absent = {};
  platform::EnvChanges env = {};
};

// Each test gets a fresh fixture, so files and stored traces never pass from one test to the next.
// Within a test the runs share both folders, and several tests rely on that by preparing a store
// or a file with an earlier run.
class Refusals : public ::testing::Test {
 protected:
  // The executable in the test's folder, with a home of its own and no LLM,
  // signing or weights settings from the environment.
  // `env` is set after those.
  RefusalRun run(std::vector<std::string> args, const platform::EnvChanges& env = {}) {
    // The list is taken by value, so putting the executable in front leaves the caller's case
    // unchanged.
    args.insert(args.begin(), KF_KESTRELFIN_BINARY);
    platform::EnvChanges changes = {{"HOME", home_.path()},
                                    {"OPENAI_API_KEY", std::nullopt},
                                    {"ANTHROPIC_API_KEY", std::nullopt},
                                    {"KESTRELFIN_LLM_API_KEY", std::nullopt},
                                    {"KESTRELFIN_LLM_BASE_URL", std::nullopt},
                                    {"KESTRELFIN_LLM_MODEL", std::nullopt},
                                    {"KESTRELFIN_LLM_PROVIDER", std::nullopt},
                                    {"KESTRELFIN_SIGNING_KEY", std::nullopt},
                                    {"KESTRELFIN_WEIGHTS", std::nullopt}};
    // The case's own changes come last so that they override the defaults above: the damaged store
    // case names HOME a second time and needs its value to win.
    changes.insert(changes.end(), env.begin(), env.end());
    // The child works in dir_, so a relative name such as b.zip lands where dir_.file("b.zip")
    // looks for it.
    test::ChildProcess child({args, dir_.path(), changes});
    const auto status = child.wait_exit(std::chrono::seconds(60));
    // A run with no exit status after 60 seconds comes back as -1 with whatever it had printed, so
    // the comparison of statuses fails instead of the test hanging.
    return {status.value_or(-1), child.stdout_text(), child.stderr_text()};
  }
  void expect_runs(const std::vector<MessageCase>& cases) {
    for (const MessageCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Cases run in the order of the table and in the same folders, so a file left by one is
      // there for the next.
      const RefusalRun r = run(c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
    }
  }
  // Each case's run: its exit status, and lines or parts of what it printed
  // that must be there, or must not.
  void expect_claims(const std::vector<ClaimCase>& cases) {
    for (const ClaimCase& c : cases) {
      SCOPED_TRACE(c.name);
      // The order of the table matters here: the second apply case below expects the block that
      // the first one wrote.
      const RefusalRun r = run(c.args, c.env);
      // Both streams are added to the failure text, since a wrong status is mostly explained by
      // what the program printed.
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      for (const std::string& part : c.out_has) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n--- out:\n" << r.out;
      }
      for (const std::string& part : c.err_has) {
        EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n--- err:\n" << r.err;
      }
      for (const std::string& part : c.absent) {
        // The two streams are joined so that one search covers both; the part must not turn up in
        // either.
        EXPECT_EQ((r.out + r.err).find(part), std::string::npos) << part;
      }
    }
  }
  std::string put(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    // Takes the folder part of the name: "batch/a.json" gives "batch/". Without a slash rfind
    // returns npos, and npos + 1 wraps to 0, so the part is empty and no subfolder is asked for.
    // EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a
    // value.
    EXPECT_TRUE(platform::create_dirs(dir_.file(name.substr(0, name.rfind('/') + 1))));
    EXPECT_TRUE(platform::write_file_atomic(path, text));
    return path;
  }
  bool exists(const std::string& path) { return *platform::path_exists(path); }

  // The home is kept apart from the working folder, so what the program stores under HOME does not
  // mix with the inputs a test puts in dir_.
  test::TempDir home_, dir_;
};

TEST_F(Refusals, InputTextIsEscapedAndHintLinesStayLines) {
  const std::string d = dir_.path();
  // The file name really holds an escape character and a line feed, which Linux allows, so the raw
  // bytes reach the program through its argument list.
  const std::string chat = put("chat\x1b[2J\n.json", test::read_test_data("ingest/chat_log.json"));
  const std::string short_trace = put("short.json", refusal_trace("s\\u001b[2J", 4));
  // In the expected texts a doubled backslash stands for a printed backslash, so \\x1b is four
  // visible characters, while a plain \n is a real line end that must survive. In the last case
  // the literal is split after \x9b because the compiler would otherwise take the digits 31 as
  // part of the hex escape; the two bytes are the UTF-8 form of U+009B.
  expect_runs({
      {"missing file named with an escape and a line feed",
       {"audit", d + "/gone\x1b[31m\n.json"},
       2,
       "Error: Cannot read file: " + d + "/gone\\x1b[31m\\n.json: No such file or directory\n"},
      {"chat log: its name escaped, the advice on lines of its own",
       {"audit", chat},
       2,
       "Error: Failed to parse trace: " + d +
           "/chat\\x1b[2J\\n.json: this looks like an OpenAI/Anthropic chat log (a \"messages\" "
           "array), not a KestrelFin trace.\n"
           "Write the run as a native trace: one JSON object with trace_id, agent_name, "
           "framework and steps (docs/trace-format.md).\n"
           "LangSmith and OTel GenAI exports are read directly: -F langsmith, -F otel.\n"},
      {"notice of a short trace whose id holds an escape",
       {"audit", short_trace, "--hermetic"},
       0,
       "Notice: Trace 's\\x1b[2J' has 4 steps (minimum 5 required). Use --min-steps to audit "
       "short traces.\n"},
      {"no LLM credentials: three lines",
       {"optimize", test::test_data_path("optimize/billing_trace.json")},
       2,
       "Error: No LLM credentials found.\n"
       "Set one of: OPENAI_API_KEY, ANTHROPIC_API_KEY, or KESTRELFIN_LLM_* env vars.\n"
       "Example: OPENAI_API_KEY=sk-your-key-here kestrelfin optimize trace.json\n"},
      {"usage error: the value escaped, its own line feed kept",
       {"audit", "--format", "\x1b[31mred\r", "x.json"},
       2,
       "error: invalid value '\\x1b[31mred\\r' for '--format <FORMAT>'\n"
       "  [possible values: text, markdown, json]\n\nFor more information, try '--help'.\n"},
      {"unknown subcommand with a C1 control",
       {"\xc2\x9b"
        "31m"},
       2,
       "error: unrecognized subcommand '\\u{9b}31m'\n\nUsage: kestrelfin <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
  });
}

TEST_F(Refusals, ExportSkipsAShortTraceAsAuditDoes) {
  // Four and five steps sit on either side of the default minimum of 5.
  const std::string four = put("four.json", refusal_trace("four", 4));
  const std::string five = put("five.json", refusal_trace("five", 5));
  test::HttpStub stub;
  // The collector would accept a trace, so the empty request list further down means that nothing
  // was sent, not that sending failed.
  stub.set_reply("/v1/traces", test::StubReply(200, "{}"));
  // Both commands must open with the same sentence; just the advice after it differs.
  const std::string notice = "Notice: Trace 'four' has 4 steps (minimum 5 required).";
  expect_runs({
      {"audit",
       {"audit", four, "--hermetic"},
       0,
       notice + " Use --min-steps to audit short traces.\n"},
      {"export to every target",
       {"export", four, "--bundle", "b.zip", "--otel", stub.base_url(), "--print"},
       0,
       notice + " Nothing was exported.\n"},
  });
  // The export ended with status 0 although it wrote no bundle, so the missing file has to be
  // checked by itself.
  EXPECT_FALSE(exists(dir_.file("b.zip")));
  EXPECT_TRUE(stub.requests().empty());
  // With a JSON print the skip record goes to standard output, as audit's.
  const RefusalRun json = run({"export", four, "--print", "-f", "json", "--bundle", "b.zip"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  // The record is compared byte for byte, including key order and the two-space indent. Its
  // "trace" field is the path as given on the command line, where the text notice names the trace
  // by its id.
  EXPECT_EQ(json.out,
            "{\n  \"min_steps\": 5,\n  \"reason\": \"below_min_steps\",\n"
            "  \"status\": \"skipped\",\n  \"steps_found\": 4,\n  \"trace\": \"" +
                four + "\"\n}\n");
  EXPECT_FALSE(exists(dir_.file("b.zip")));

  // At the floor the bundle is written, and verify accepts it.
  const RefusalRun written = run({"export", five, "--bundle", "b.zip"});
  // Stops here on failure, since verify would have no bundle to read.
  ASSERT_EQ(written.status, 0) << written.err;
  const RefusalRun verified = run({"verify", "b.zip"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST_F(Refusals, NegativePricesAreBadOptions) {
  const std::string trace = put("t.json", refusal_trace("t", 6));
  // put() makes the batch folder on the way, so the second case below can name a directory instead
  // of a file.
  put("batch/a.json", refusal_trace("a", 6));
  put("batch/b.json", refusal_trace("b", 6));
  // The edge values matter most. Negative zero compares equal to zero, so a plain "less than 0"
  // test would let -0 through; the sign itself has to count. Minus infinity is negative too, yet
  // must get the message about finite numbers, so that check has to win over the one for the sign.
  expect_runs({
      {"audit",
       {"audit", trace, "--cost-per-million=-3"},
       2,
       "Error: --cost-per-million must not be negative\n"},
      {"batch audit",
       {"audit", dir_.file("batch"), "--cost-per-million=-0.5"},
       2,
       "Error: --cost-per-million must not be negative\n"},
      {"cost input price",
       {"cost", trace, "--input-cost=-1", "--output-cost", "0.015"},
       2,
       "Error: --input-cost must not be negative\n"},
      {"cost output price",
       {"cost", trace, "--input-cost", "0.003", "--output-cost=-1e-9"},
       2,
       "Error: --output-cost must not be negative\n"},
      {"negative zero, which would show as $-0.00",
       {"cost", trace, "--input-cost=-0", "--output-cost", "1"},
       2,
       "Error: --input-cost must not be negative\n"},
      {"not finite, as before",
       {"cost", trace, "--input-cost=-inf", "--output-cost", "1"},
       2,
       "Error: --input-cost must be a finite number\n"},
  });

  // Zero is a price: nothing to pay, nothing saved.
  const RefusalRun zero = run({"cost", trace, "--input-cost", "0", "--output-cost", "0"});
  EXPECT_EQ(zero.status, 0) << zero.err;
  // Plain zero must pass where -0 was refused, and the amount must show without a minus sign.
  EXPECT_NE(zero.out.find("Current monthly:   $0.00\n"), std::string::npos) << zero.out;
}

TEST_F(Refusals, ExportUrlsNeedAnHttpScheme) {
  const std::string trace = put("t.json", refusal_trace("t", 6));
  test::HttpStub stub;
  // The addresses lead to a stub that is really listening. If the program added a scheme by itself
  // and went on, the stub would record the request and the check after the table would fail.
  const std::string port = std::to_string(stub.port());
  const std::string no_scheme = ": it has no scheme; start it with http:// or https://\n";
  expect_runs({
      {"collector address alone",
       {"export", trace, "--otel", "127.0.0.1:" + port},
       2,
       "Error: Invalid --otel URL 127.0.0.1:" + port + no_scheme},
      {"host name and port, before the bundle",
       {"export", trace, "--otel", "localhost:" + port, "--bundle", "b.zip"},
       2,
       "Error: Invalid --otel URL localhost:" + port + no_scheme},
      {"webhook host and path, its path kept secret",
       {"export", trace, "--webhook", "127.0.0.1:" + port + "/hook/T0/secret"},
       2,
       "Error: Invalid --webhook URL 127.0.0.1:" + port + "/***" + no_scheme},
      {"another scheme",
       {"export", trace, "--otel", "ftp://127.0.0.1:" + port},
       2,
       "Error: Invalid --otel URL ftp://127.0.0.1:" + port + ": URL scheme is not http or https\n"},
      {"a good collector and a bad webhook",
       {"export", trace, "--otel", stub.base_url(), "--webhook", "hooks.example/x"},
       2,
       "Error: Invalid --webhook URL hooks.example/***" + no_scheme},
  });
  EXPECT_TRUE(stub.requests().empty());
  // The second case asked for a bundle as well, so its absence shows that URLs are checked before
  // any file is written.
  EXPECT_FALSE(exists(dir_.file("b.zip")));
}

TEST_F(Refusals, WriteFailuresNameTheirFile) {
  // The trace is valid and long enough, so the export and import cases get as far as writing and
  // fail there.
  const std::string trace = put("t.json", refusal_trace("t", 6));
  // An ordinary file used as a folder makes the system answer "Not a directory", a different cause
  // from the one shared below.
  const std::string file = put("file.txt", "x");
  // One fix rated safe, so that apply has something to write and reaches the failing file.
  const std::string fixes = put("fixes.json", R"([{"fix_type": "goal_anchor", "target":
      "system_prompt", "patch": "Restate the goal.", "estimated_token_savings": 5,
      "risk": "safe"}])");
  // Linux gives this cause both for a new file under /proc, which even root cannot create, and for
  // a file in a folder that does not exist.
  const std::string reason = ": No such file or directory\n";
  expect_runs({
      {"import",
       {"import", trace, "--out", "/proc/x.json"},
       2,
       "Error: Cannot write /proc/x.json" + reason},
      {"import into a folder that is a file",
       {"import", trace, "--out", file + "/x.json"},
       2,
       "Error: Cannot create folder " + file + ": Not a directory\n"},
      // A command whose message says what the file was for keeps it, with the
      // path once.
      {"export bundle",
       {"export", trace, "--bundle", "/proc/b.zip"},
       2,
       "Error: Cannot create bundle: /proc/b.zip" + reason},
      {"export bundle into a folder that does not exist",
       {"export", trace, "--bundle", "nodir/b.zip"},
       2,
       "Error: Cannot create bundle: nodir/b.zip" + reason},
      {"claude convert into a folder that is a file",
       {"claude", "convert", test::test_data_path("claude/session.jsonl"), "--out",
        file + "/x.json"},
       2,
       "Error: Cannot create folder " + file + ": Not a directory\n"},
      {"claude convert",
       {"claude", "convert", test::test_data_path("claude/session.jsonl"), "--out", "/proc/x.json"},
       2,
       "Error: Cannot write /proc/x.json" + reason},
      {"apply",
       {"apply", fixes, "--to", "/proc/prompt.md"},
       2,
       "Error: Cannot write to /proc/prompt.md" + reason},
  });

  // The context policy is printed before its file fails.
  const RefusalRun policy = run({"optimize", "--trace", trace, "--out", "/proc/p.json"});
  EXPECT_EQ(policy.status, 2);
  // Status 2 alone would not show whether the policy was printed; standard output must hold it
  // even though the run failed.
  EXPECT_NE(policy.out, "");
  EXPECT_EQ(policy.err, "Error: Cannot write /proc/p.json" + reason);
}

// Help texts and notes say what the commands do.
TEST_F(Refusals, HelpAndNotesSayWhatTheCommandsDo) {
  const std::string trace = put("t.json", refusal_trace("t", 6));
  put("batch/a.json", refusal_trace("a", 6));
  // Three steps against a minimum of five: this file is skipped for its length.
  put("batch/short.json", refusal_trace("short", 3));
  // Valid JSON but no trace, so it is skipped for the other reason, a failed parse. With a.json
  // that makes the 3 files, 1 analysable and 2 skipped, of the batch case.
  put("batch/other.json", R"({"x": 1})");
  // The list case needs this: with an empty store it could not tell "no match" from "nothing
  // stored".
  ASSERT_EQ(run({"audit", trace}).status, 0);  // one stored trace, of agent "a"
  expect_claims({
      {"compare: a metric drop fails, a TAS drop alone does not",
       {"compare", "--help"},
       0,
       {"Returns exit code 1 if any of the eight compared metrics drops by more than the "
        "regression threshold; a TAS drop alone never fails the command."},
       {},
       {"10-point"}},
      {"cost: one price alone is ignored, with the prices used",
       {"cost", trace, "--input-cost", "0.5"},
       0,
       {"Provider:  $0.0030/1K in  $0.0150/1K out\n"},
       {"Warning: --input-cost is ignored without --output-cost: both prices come from "
        "--provider anthropic-claude-3-5-sonnet ($0.0030/1K in, $0.0150/1K out).\n"}},
      {"list: a filter that matches nothing is not an empty store",
       {"list", "--agent", "nomatch"},
       0,
       {"No stored trace matches the agent \"nomatch\".\n"},
       {},
       {"No traces stored"}},
      {"list help: the store persists", {"list", "--help"}, 0, {"earlier audits"}, {}, {"session"}},
      {"batch: every skipped file named with its reason, one line each",
       {"audit", dir_.file("batch")},
       0,
       {"Traces:      3 (1 analysable, 2 skipped)\n", "Skipped 2:\n",
        "  " + dir_.file("batch/other.json") + ": parse failed: ",
        "  " + dir_.file("batch/short.json") + ": 3 steps (minimum 5)\n"},
       {}},
      {"verify-receipt: the missing path and why a run may have none",
       {"agent", "verify-receipt", "gone/run-receipt.json"},
       2,
       {"MALFORMED: cannot read receipt gone/run-receipt.json: No such file or directory (a run "
        "gets its receipt when its end-of-run hook audits the host's transcript; a run without "
        "a transcript has none)\n"},
       {}},
  });
}

// No figure exceeds what it is taken from, and none is printed to more
// places than the program's other figures.
TEST_F(Refusals, FiguresStayWithinWhatTheyCount) {
  const std::string sample = test::test_data_path("../../examples/sample_trace.json");
  // The JSON report doubles as the list of fixes that apply and bench read below.
  const RefusalRun audited = run({"audit", sample, "-f", "json", "--hermetic"});
  ASSERT_EQ(audited.status, 0) << audited.err;
  const std::string report = put("report.json", audited.out);
  // A prompt file of the test's own, because the first apply case changes it.
  const std::string prompt = put("prompt.md", "Be brief.\n");

  // Every fix of the 6,930-token sample together: each step counted once.
  const RefusalRun all = run({"apply", report, "--to", prompt, "--all", "--force", "--dry-run"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::smatch m;
  // The first group is the figure and the second the rest of that line, as a dot does not match a
  // line feed. The match keeps iterators into all.out, so it must be searched as a named string
  // that outlives m.
  ASSERT_TRUE(std::regex_search(all.out, m, std::regex("Est\\. savings: (\\d+) tokens/run(.*)\n")))
      << all.out;
  // Fixes that touch the same steps could add up to more than the whole trace if each were counted
  // in full, so the sum is held to the sample's total.
  EXPECT_LE(std::stoul(m[1]), 6930u);
  EXPECT_EQ(m[2], " (each step counted once: the fixes overlap)");

  // The dry run above must have left the prompt alone, or the first case would already report the
  // patch as present. Bench compares the sample with itself, so nothing was really saved and an
  // estimate of 425 tokens scores 0.0%. In the last case 65.7 is shown rounded as 66 but is gated
  // unrounded: 65.7 is below 66.0, hence status 1.
  expect_claims({
      {"apply appends its block once",
       {"apply", report, "--to", prompt},
       0,
       {"Applied 1 patch(es) to " + prompt + "\n"},
       {}},
      {"and not again",
       {"apply", report, "--to", prompt},
       0,
       {"All 1 selected patch(es) are already in " + prompt + ". Nothing to apply.\n"},
       {}},
      {"bench: the applied fixes' estimate, the accuracy to one decimal",
       {"bench", "--before", sample, "--after", sample, "--fixes", report},
       0,
       {"Estimated savings: 425 tokens\n", "Accuracy:          0.0% [OVER-ESTIMATED]\n"},
       {}},
      {"the biggest gap is a weighted metric; the score shown as it is gated",
       {"audit", sample, "--hermetic", "--threshold", "66"},
       1,
       {"KESTRELFIN SCORE:  66 / 100 (65.7)  [FAIR]",
        "The biggest efficiency gap is RDA (reasoning depth)"},
       {"FAIL: TAS 65.7 is below threshold 66.0\n"}},
  });
}

// Nothing is lost or ignored without a word.
TEST_F(Refusals, NothingLostOrIgnoredSilently) {
  const std::string trace = put("t.json", refusal_trace("t", 6));
  // Its id differs from "t", which is what the replay warning compares.
  const std::string other = put("other.json", refusal_trace("other", 7));
  put("in/a/run.json", refusal_trace("a", 6));
  // Same file name as in/a/run.json in another folder: both would become run.trace.json in the one
  // output folder.
  put("in/b/run.json", refusal_trace("b", 6));
  // Fills the folder with a converted trace and the files that the audit writes beside it. The
  // later audit of that folder must count 1 trace and pass over the other 3 files.
  ASSERT_EQ(run({"import", trace, "--audit", "--out", dir_.file("traces")}).status, 0);
  // Builds the policy for trace "t" that the replay case then uses on the trace "other".
  ASSERT_EQ(run({"optimize", "--trace", trace, "--out", dir_.file("p.json")}).status, 0);
  // The two provider cases pass env, so they must spell out the empty lists before it. An unknown
  // provider name only warns, and the audit still ends with 0; optimize cannot do without its
  // endpoint and ends with 2. There a key is set, so the error must name the missing URL and not
  // missing credentials.
  expect_claims({
      {"import: two inputs of one output name, refused before writing",
       {"import", dir_.file("in"), "--out", dir_.file("out")},
       2,
       {},
       {"Error: " + dir_.file("in/a/run.json") + " and " + dir_.file("in/b/run.json") +
        " would both be written to " + dir_.file("out/run.trace.json") +
        ": import them into separate --out folders, or rename one\n"}},
      {"audit: the program's own artifacts passed over, in one line",
       {"audit", dir_.file("traces")},
       0,
       {"Traces:      1 (1 analysable, 0 skipped)\n"},
       {"Passed over 3 KestrelFin output file(s) (reports, fixes, summaries, run records): they "
        "are not traces.\n"},
       {"parse failed"}},
      {"simulate: an unpaired merge id",
       {"simulate", trace, "--merge", "6"},
       2,
       {},
       {"Error: --merge takes step ids in pairs: 6 has no partner (the trace's step ids: "
        "1-6)\n"}},
      {"simulate: a step that does not exist",
       {"simulate", trace, "--remove", "99"},
       2,
       {},
       {"Error: --remove: the trace has no step 99 (the trace's step ids: 1-6)\n"}},
      {"a provider that names none",
       {"audit", trace, "--enhanced", "--hermetic"},
       0,
       {},
       {"KESTRELFIN_LLM_PROVIDER \"opneai\" names no provider (openai, anthropic or "
        "openai-compatible)"},
       {},
       {{"KESTRELFIN_LLM_PROVIDER", "opneai"}}},
      {"an OpenAI-compatible endpoint without its URL",
       {"optimize", trace},
       2,
       {},
       {"Error: KESTRELFIN_LLM_PROVIDER \"openai-compatible\" needs KESTRELFIN_LLM_BASE_URL"},
       {"No LLM credentials found"},
       {{"KESTRELFIN_LLM_PROVIDER", "openai-compatible"}, {"KESTRELFIN_LLM_API_KEY", "k"}}},
      {"replay of a policy built for another trace",
       {"replay", "--trace", other, "--policy", dir_.file("p.json")},
       0,
       {},
       {"Warning: the policy was built for trace \"t\", not \"other\": its figures do not "
        "describe this trace.\n"}},
  });
  // Not even the output folder may exist, which shows that the name clash was found before the
  // first write.
  EXPECT_FALSE(exists(dir_.file("out")));
}

// A port of this test's, held open.
struct HeldPort {
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; a fixed number could clash with
    // another process.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The calls run in this order and stop at the first failure, leaving port at 0. Listening
    // matters as well as binding: on Linux a listening socket keeps the address busy even for a
    // server that sets SO_REUSEADDR. The last call reads back the port the system chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  // The port is free again once the object goes, so it must live as long as the runs that need it
  // busy.
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// Messages name what went wrong and the way out.
TEST_F(Refusals, MessagesNameTheWayOut) {
  const std::string trace = put("t.json", refusal_trace("t", 6));
  // A second home inside the working folder whose store file is plain text. Just the one case that
  // sets HOME to it sees this store.
  put("home/.kestrelfin/store.db", "this is no database");
  const std::string store = dir_.file("home/.kestrelfin/store.db");
  // Leaves conv/t.trace.json and its report. The last case verifies that report against the
  // original t.json and must be pointed to the converted file.
  ASSERT_EQ(run({"import", trace, "--audit", "--out", dir_.file("conv")}).status, 0);
  const HeldPort held;
  // A port of 0 means the socket was not set up, and the serve case would then test nothing.
  ASSERT_NE(held.port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(held.port);
  // The damaged store costs the audit nothing but persistence: the report is printed, the status
  // is 0, and the warning gives the path to move. The serve case must fail before it announces
  // that it is listening.
  expect_claims({
      {"audit with no input",
       {"audit"},
       2,
       {},
       {"Error: no trace file given: name a trace file or a directory of them (kestrelfin "
        "audit trace.json)\n"}},
      {"audit of standard input",
       {"audit", "-"},
       2,
       {},
       {"Error: audit does not read standard input: save the trace to a file and name that "
        "file in place of -\n"}},
      {"a damaged store: the file, the cause, the way out",
       {"audit", trace},
       0,
       {"KESTRELFIN REPORT\n"},
       {"Warning: could not open persistent store (",
        "move " + store +
            " aside to start a new store. Using an in-memory store: nothing is saved past this "
            "command.\n"},
       {},
       {{"HOME", dir_.file("home")}}},
      {"serve on a busy port: no banner, the address named",
       {"serve", "--port", std::to_string(held.port), "--db", ":mem:"},
       2,
       {},
       {"Error: Cannot listen on " + address + ": Address already in use\n"},
       {"listening"}},
      {"markdown is the text report in a code block",
       {"audit", trace, "--hermetic", "-f", "markdown"},
       0,
       {"```text\nKESTRELFIN REPORT\n", "\n```\n"},
       {}},
      {"verify of a converted report against its export names the converted trace",
       {"verify", dir_.file("conv/t.trace.report.json"), trace},
       1,
       {},
       {"TAMPERED: trace file hash does not match the manifest.\n",
        "This report was made from the converted trace written beside it, not from the "
        "original export: verify it against " +
            dir_.file("conv/t.trace.json") + "\n"}},
  });
}

// A report that cannot reach standard output (a full disk) is an error, not
// a success; a reader that closes the pipe early is not one.
TEST_F(Refusals, StandardOutputThatCannotBeWritten) {
  const std::string trace = put("t.json", refusal_trace("t", 6));
  // A shell does the redirecting, so the program's standard output is the real device or pipe. The
  // executable and the trace are handed over as $0 and $1 in quotes, so their paths need no
  // escaping; the redirect is pasted in because it has to be read as shell syntax.
  const auto shell = [&](const std::string& redirect) {
    test::ChildProcess child({{"/bin/sh", "-c", "\"$0\" audit \"$1\" --hermetic " + redirect,
                               KF_KESTRELFIN_BINARY, trace},
                              dir_.path(),
                              {{"HOME", home_.path()}}});
    const auto status = child.wait_exit(std::chrono::seconds(60));
    return RefusalRun{status.value_or(-1), child.stdout_text(), child.stderr_text()};
  };
  // /dev/full refuses writes with "No space left on device", which stands in for a full disk.
  const RefusalRun full = shell("> /dev/full");
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "Error: Cannot write output: standard output: No space left on device\n");
  // head leaves after 10 bytes and closes its end of the pipe. The final exit 0 sets the shell's
  // own status, so the empty standard error is what shows that the audit did not report the closed
  // pipe as an error.
  const RefusalRun closed = shell("| head -c 10 > /dev/null; exit 0");
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.err, "");
}

}  // namespace
}  // namespace kf::cli
