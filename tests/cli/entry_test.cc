// The executable's entry run in-process on argument vectors: what reaches
// standard output and standard error, and the exit status.
#include "cli/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// Each test hands an argument vector to run_main and compares the exit status and both output
// streams, mostly as whole texts. The cases fall into three outcomes: help and version on standard
// output with status 0, usage errors on standard error with status 2, and errors from a command
// that did start, also with status 2. Since the texts are compared exactly, a change in the
// wording, the order of listed values or the blank lines of a message has to be made here too.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Every call gets a new Console, so nothing captured in one run shows up in the next.
RunResult run(const std::vector<std::string>& args) {
  Console console;
  const int status = run_main(args, console);
  return {status, console.captured_out(), console.captured_err()};
}

// Used only to label failures, so arguments that contain spaces are not quoted.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(EntryTest, VersionAndHelpGoToStandardOutput) {
  // Only the start of the output is compared, which is enough to tell the two forms of help apart:
  // the long form has the exit codes or further explanation after the summary, the short form goes
  // straight to the usage line. "help audit" and "audit --help" are expected to begin alike.
  const struct {
    std::vector<std::string> args;
    std::string out_starts_with;
  } cases[] = {
      {{"--version"}, "kestrelfin 1.1.0\n"},
      {{"-V"}, "kestrelfin 1.1.0\n"},
      {{"-h"},
       "The token-efficiency score for AI agents. Audit reasoning traces and eliminate "
       "token waste.\n\nUsage: kestrelfin <COMMAND>\n"},
      {{"--help"},
       "The token-efficiency score for AI agents. Audit reasoning traces and eliminate "
       "token waste.\n\nExit codes:\n"},
      {{"help"},
       "The token-efficiency score for AI agents. Audit reasoning traces and eliminate "
       "token waste.\n\nExit codes:\n"},
      {{"help", "audit"},
       "Audit a trace file and produce an efficiency report.\n\nGate semantics:"},
      {{"audit", "--help"},
       "Audit a trace file and produce an efficiency report.\n\nGate semantics:"},
      {{"audit", "-h"},
       "Audit a trace file and produce an efficiency report\n\nUsage: kestrelfin audit"},
      {{"help", "claude", "hook", "session-start"},
       "Handle a Claude Code SessionStart hook event from stdin.\n\nReads the SessionStart"},
      {{"agent", "help", "run"}, "Run a child agent while propagating"},
      // An error earlier on the line wins over a later help flag; a missing
      // required argument does not, since it is only known at the end.
      {{"verify", "--help"}, "Verify a historical report"},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0) << joined(c.args);
    EXPECT_TRUE(r.out.starts_with(c.out_starts_with)) << joined(c.args) << "\n" << r.out;
    EXPECT_EQ(r.err, "") << joined(c.args);
  }
}

TEST(EntryTest, LongHelpHasExitCodesShortHelpDoesNot) {
  // The other tests rely on this table: usage and command errors are expected to end with 2, which
  // leaves 1 for a gate that failed.
  const std::string codes =
      "Exit codes:\n"
      "  0  success - the command ran (an audit completed; any gate that was set passed)\n"
      "  1  gate failure - an explicit gate failed: audit --threshold, a compare metric "
      "regression, or verify tamper/mismatch\n"
      "  2  error - bad input, IO, or parse failure (distinct from a failed gate)\n";
  EXPECT_NE(run({"--help"}).out.find(codes), std::string::npos);
  // Only the heading is searched for, so no part of the table can slip into the short help.
  EXPECT_EQ(run({"-h"}).out.find("Exit codes:"), std::string::npos);
}

// -f markdown is the text report in a fenced code block, so that a rendered
// comment shows it as it prints; a command that prints nothing prints no
// block either.
TEST(EntryTest, MarkdownIsTheTextInACodeBlock) {
  const std::string trace = test::test_data_path("analysis/small_trace.json");
  // Each of these must succeed as text first, because that output is what the fenced form is
  // compared with.
  const std::vector<std::string> commands[] = {
      {"compare", trace, trace},
      {"cost", trace},
      {"simulate", trace, "--remove", "3"},
      {"bench", "--before", trace, "--after", trace},
  };
  // The arguments are copied for each round because the format option is appended to them for the
  // second run.
  for (std::vector<std::string> args : commands) {
    const RunResult text = run(args);
    ASSERT_EQ(text.status, 0) << joined(args) << text.err;
    args.insert(args.end(), {"-f", "markdown"});
    const RunResult md = run(args);
    EXPECT_EQ(md.status, 0) << joined(args);
    // The closing fence needs a line of its own, and here the report's own final line feed
    // provides it.
    EXPECT_EQ(md.out, "```text\n" + text.out + "```\n") << joined(args);
    EXPECT_EQ(md.err, text.err) << joined(args);
  }
  // The audit report is checked only at its two ends and not against a second run in text form.
  const RunResult audit = run({"audit", trace, "--hermetic", "-f", "markdown"});
  EXPECT_TRUE(audit.out.starts_with("```text\nKESTRELFIN REPORT\n")) << audit.out;
  EXPECT_TRUE(audit.out.ends_with("\n```\n")) << audit.out;
  // Step 99 is refused, and standard output must then be empty, without even an opening fence.
  const RunResult refused = run({"simulate", trace, "--remove", "99", "-f", "markdown"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");

  // Text without a final line feed still gets the closing fence on a line of
  // its own.
  Console console;
  // The fence calls are made directly here because the reports above all end in a line feed and
  // would not reach this case.
  console.begin_fence();
  console.out("abc");
  console.end_fence();
  EXPECT_EQ(console.captured_out(), "```text\nabc\n```\n");
}

TEST(EntryTest, GroupsWithoutSubcommandShowHelpAsUsageError) {
  // The whole of standard error is the group's short help.
  EXPECT_EQ(run({}).err, test::read_test_data("cli/top.short.txt"));
  // The empty vector stands for the program itself, which behaves like a group without a
  // subcommand.
  const std::vector<std::string> groups[] = {{}, {"agent"}, {"claude"}, {"claude", "hook"}};
  for (const auto& args : groups) {
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 2) << joined(args);
    EXPECT_EQ(r.out, "") << joined(args);
    // The same help text has two roles: asked for with -h it goes to standard output, and shown
    // because the subcommand is lacking it goes to standard error with status 2.
    std::vector<std::string> short_help = args;
    short_help.push_back("-h");
    EXPECT_EQ(r.err, run(short_help).out) << joined(args);
  }
}

// The exact rejection texts of value lists.
TEST(EntryTest, InvalidValueMessages) {
  // Values are matched with their case: "Markdown" is refused but close enough for a tip, while
  // "JSON" has no letter in common with "json" once case counts, and gets none. An empty value is
  // reported as no value at all. The stray byte 0xFF is shown as the replacement character, EF BF
  // BD in UTF-8. 4294967296 is 2 to the power 32, one more than --runs accepts.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"audit", "t.json", "-f", "Markdown"},
       "error: invalid value 'Markdown' for '--format <FORMAT>'\n"
       "  [possible values: text, markdown, json]\n\n"
       "  tip: a similar value exists: 'markdown'\n\n"
       "For more information, try '--help'.\n"},
      {{"audit", "t.json", "-f", "JSON"},
       "error: invalid value 'JSON' for '--format <FORMAT>'\n"
       "  [possible values: text, markdown, json]\n\n"
       "For more information, try '--help'.\n"},
      {{"audit", "-f", ""},
       "error: a value is required for '--format <FORMAT>' but none was supplied\n"
       "  [possible values: text, markdown, json]\n\n"
       "For more information, try '--help'.\n"},
      {{"audit", "--format="},
       "error: a value is required for '--format <FORMAT>' but none was supplied\n"
       "  [possible values: text, markdown, json]\n\n"
       "For more information, try '--help'.\n"},
      {{"audit", "--store"},
       "error: a value is required for '--store <BOOL>' but none was supplied\n"
       "  [possible values: true, false]\n\n"
       "For more information, try '--help'.\n"},
      {{"audit", "-F", "bad\xff"},
       "error: invalid value 'bad\xEF\xBF\xBD' for '--trace-format <TRACE_FORMAT>'\n"
       "  [possible values: auto, raw, langsmith, otel, claude-code, langfuse, phoenix, codex, "
       "gemini]\n\n"
       "For more information, try '--help'.\n"},
      {{"audit", "--threshold", "abc"},
       "error: invalid value 'abc' for '--threshold <THRESHOLD>': invalid float literal\n\n"
       "For more information, try '--help'.\n"},
      {{"cost", "a.json", "--runs", "4294967296"},
       "error: invalid value '4294967296' for '--runs <RUNS>': 4294967296 is not in "
       "0..=4294967295\n\n"
       "For more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << joined(c.args);
    EXPECT_EQ(r.err, c.err) << joined(c.args);
    EXPECT_EQ(r.out, "") << joined(c.args);
  }
}

TEST(EntryTest, SimilarValueTips) {
  // The order of the names matters as well, since the lists are compared as part of the message.
  const std::string kFormats =
      "auto, raw, langsmith, otel, claude-code, langfuse, phoenix, codex, gemini";
  const std::string kEvents =
      "session-start, session-end, after-agent, subagent-start, subagent-stop, pre-compress, stop";
  // At most one value is suggested even when several are near: "texson" resembles both text and
  // json and gets json, and "lang" begins two names and gets langfuse. An underscore in place of a
  // hyphen is still an error, though the tip then names the right value. "finish" is close to
  // nothing and gets no tip.
  const struct {
    std::vector<std::string> args;
    std::string option;
    std::string values;
    std::string tip;  // empty: no tip
  } cases[] = {
      {{"audit", "-f", "texson"}, "--format <FORMAT>", "text, markdown, json", "json"},
      {{"audit", "-F", "claude_code"}, "--trace-format <TRACE_FORMAT>", kFormats, "claude-code"},
      {{"import", "--from", "lang"}, "--from <SOURCE_FORMAT>", kFormats, "langfuse"},
      {{"agent", "hook", "--event", "session_start"}, "--event <EVENT>", kEvents, "session-start"},
      {{"agent", "install", "--host", "claude-code"},
       "--host <HOST>",
       "auto, codex, claude, gemini, generic",
       "claude"},
      {{"claude", "install", "--scope", "Local"},
       "--scope <SCOPE>",
       "local, project, user",
       "local"},
      {{"cost", "a", "--provider", "openai-gpt5"},
       "--provider <PROVIDER>",
       "openai-gpt4o, openai-gpt4o-mini, anthropic-claude-3-5-sonnet, anthropic-claude-3-haiku, "
       "google-gemini-1-5-flash",
       "openai-gpt4o"},
      {{"agent", "hook", "--event", "finish"}, "--event <EVENT>", kEvents, ""},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << joined(c.args);
    // The tip brings its own leading line feed, so without one the message has no extra blank
    // line.
    const std::string tip =
        c.tip.empty() ? "" : "\n  tip: a similar value exists: '" + c.tip + "'\n";
    // The refused value is taken from the end of the arguments, so in every case here it has to
    // come last.
    EXPECT_EQ(r.err, "error: invalid value '" + c.args.back() + "' for '" + c.option +
                         "'\n  [possible values: " + c.values + "]\n" + tip +
                         "\nFor more information, try '--help'.\n")
        << joined(c.args);
  }
}

// Every other rejection: its whole text, exit status 2, nothing on stdout. An
// error about a value shows no usage line.
TEST(EntryTest, UsageErrors) {
  // A negative number after a space is not taken as the option's value, so "--threshold -5" lacks
  // a value, while "--remove=-1" delivers one that then fails the range check.
  // 18446744073709551616 is 2 to the power 64, one more than 64 bits can hold. In a list such as
  // "3,x" only the bad element is named. A flag takes no value: the "false" after --dry-run counts
  // as a surplus argument.
  const struct {
    std::vector<std::string> args;
    std::string message;  // after "error: ", with any tip
    // The usage shown belongs to the deepest command that was recognised: "agent bogus" shows that
    // of agent, and "bogus" alone shows the top level. Where some options are required, the line
    // names them one by one, as for apply and bench.
    std::string usage;    // after "Usage: kestrelfin "; empty: none shown
  } cases[] = {
      {{"bogus"}, "unrecognized subcommand 'bogus'", "<COMMAND>"},
      {{"--store", "x"}, "unexpected argument '--store' found", "<COMMAND>"},
      {{"agent", "bogus"}, "unrecognized subcommand 'bogus'", "agent <COMMAND>"},
      {{"audit", "--threshold", "-5"},
       "a value is required for '--threshold <THRESHOLD>' but none was supplied",
       ""},
      {{"audit", "--min-steps", "-1"},
       "a value is required for '--min-steps <N>' but none was supplied",
       ""},
      {{"audit", "--min-steps", "2.5"},
       "invalid value '2.5' for '--min-steps <N>': invalid digit found in string",
       ""},
      {{"audit", "--min-steps=18446744073709551616"},
       "invalid value '18446744073709551616' for '--min-steps <N>': number too large to fit in "
       "target type",
       ""},
      {{"audit", "--store", "t.json"},
       "invalid value 't.json' for '--store <BOOL>'\n  [possible values: true, false]",
       ""},
      {{"audit", "-f", "json", "--format", "json"},
       "the argument '--format <FORMAT>' cannot be used multiple times",
       "audit [OPTIONS] [FILE]..."},
      {{"audit", "--hermetic", "--hermetic"},
       "the argument '--hermetic' cannot be used multiple times",
       "audit [OPTIONS] [FILE]..."},
      {{"audit", "--hermetic=yes"},
       "unexpected value 'yes' for '--hermetic' found; no more were expected",
       "audit [OPTIONS] [FILE]..."},
      {{"audit", "-x"},
       "unexpected argument '-x' found\n\n  tip: to pass '-x' as a value, use '-- -x'",
       "audit [OPTIONS] [FILE]..."},
      {{"import", "--source-format", "raw"},
       "unexpected argument '--source-format' found\n\n"
       "  tip: to pass '--source-format' as a value, use '-- --source-format'",
       "import [OPTIONS] [INPUT]..."},
      {{"simulate", "t", "--remove", "3,x"},
       "invalid value 'x' for '--remove <REMOVE>': invalid digit found in string",
       ""},
      {{"simulate", "t", "--remove", "3.5"},
       "invalid value '3.5' for '--remove <REMOVE>': invalid digit found in string",
       ""},
      {{"simulate", "t", "--remove=-1"},
       "invalid value '-1' for '--remove <REMOVE>': -1 is not in 0..=4294967295",
       ""},
      {{"simulate", "t", "--remove", "4294967296"},
       "invalid value '4294967296' for '--remove <REMOVE>': 4294967296 is not in 0..=4294967295",
       ""},
      {{"simulate", "--remove", "3"},
       "the following required arguments were not provided:\n  <FILE>",
       "simulate [OPTIONS] <FILE>"},
      {{"cost", "a", "--runs", "1.5"},
       "invalid value '1.5' for '--runs <RUNS>': invalid digit found in string",
       ""},
      {{"cost"},
       "the following required arguments were not provided:\n  <FILE>...",
       "cost [OPTIONS] <FILE>..."},
      {{"verify", "a", "b", "c"},
       "unexpected argument 'c' found",
       "verify [OPTIONS] <REPORT> [TRACE]"},
      {{"verify", "r.json", "-f", "markdown"},
       "invalid value 'markdown' for '--format <FORMAT>'\n  [possible values: text, json]",
       ""},
      {{"optimize", "-f", "text"},
       "invalid value 'text' for '--format <FORMAT>'\n  [possible values: markdown, json]",
       ""},
      {{"compare", "a", "b", "--regression-threshold", "ten"},
       "invalid value 'ten' for '--regression-threshold <REGRESSION_THRESHOLD>': invalid float "
       "literal",
       ""},
      {{"apply", "f.json", "--to", "p.txt", "--dry-run", "false"},
       "unexpected argument 'false' found",
       "apply [OPTIONS] --to <FILE> <FIXES>"},
      {{"bench", "a.json", "b.json"},
       "unexpected argument 'a.json' found",
       "bench [OPTIONS] --before <FILE> --after <FILE>"},
      {{"optimize", "--iterations", "256"},
       "invalid value '256' for '--iterations <ITERATIONS>': 256 is not in 0..=255",
       ""},
      {{"serve", "--port", "65536"},
       "invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535",
       ""},
      {{"replay", "a.json", "b.json"},
       "unexpected argument 'a.json' found",
       "replay [OPTIONS] --trace <TRACE> --policy <POLICY>"},
      {{"keygen", "x"}, "unexpected argument 'x' found", "keygen"},
      {{"export", "t.json", "--print=1"},
       "unexpected value '1' for '--print' found; no more were expected",
       "export [OPTIONS] <FILE>"},
      {{"claude", "uninstall", "--mode", "coach"},
       "unexpected argument '--mode' found",
       "claude uninstall [OPTIONS]"},
      {{"claude", "convert", "a", "b"},
       "unexpected argument 'b' found",
       "claude convert [OPTIONS] <TRANSCRIPT>"},
      {{"claude", "hook", "session-start", "x"},
       "unexpected argument 'x' found",
       "claude hook session-start"},
      {{"claude", "install", "-s", "user"},
       "unexpected argument '-s' found",
       "claude install [OPTIONS]"},
      {{"agent", "doctor", "-f", "json"},
       "unexpected argument '-f' found",
       "agent doctor [OPTIONS]"},
      {{"agent", "uninstall", "--mode", "coach"},
       "unexpected argument '--mode' found",
       "agent uninstall [OPTIONS]"},
      {{"agent", "hook"},
       "the following required arguments were not provided:\n  --event <EVENT>",
       "agent hook [OPTIONS] --event <EVENT>"},
      {{"agent", "verify-receipt"},
       "the following required arguments were not provided:\n  <RECEIPT>",
       "agent verify-receipt [OPTIONS] <RECEIPT>"},
      {{"agent", "verify-receipt", "a", "b"},
       "unexpected argument 'b' found",
       "agent verify-receipt [OPTIONS] <RECEIPT>"},
      {{"audit", "--version"},
       "unexpected argument '--version' found\n\n"
       "  tip: to pass '--version' as a value, use '-- --version'",
       "audit [OPTIONS] [FILE]..."},
      {{"help", "nope"}, "unrecognized subcommand 'nope'", "<COMMAND>"},
      {{"list", "-a", "bad\xff"}, "invalid UTF-8 was detected", "list [OPTIONS]"},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << joined(c.args);
    // An error about a value leaves the usage line out together with its blank line, so the
    // closing hint follows the message directly.
    const std::string usage = c.usage.empty() ? "" : "\nUsage: kestrelfin " + c.usage + "\n";
    EXPECT_EQ(r.err,
              "error: " + c.message + "\n" + usage + "\nFor more information, try '--help'.\n")
        << joined(c.args);
    // Nothing may reach standard output, so a caller that pipes it onwards receives no part of an
    // error.
    EXPECT_EQ(r.out, "") << joined(c.args);
  }
}

TEST(EntryTest, UsageErrorLayout) {
  // These texts are written out in full, so the place of the tip between message and usage can be
  // seen as it prints.
  EXPECT_EQ(run({"audi"}).err,
            "error: unrecognized subcommand 'audi'\n\n"
            "  tip: a similar subcommand exists: 'audit'\n\n"
            "Usage: kestrelfin <COMMAND>\n\n"
            "For more information, try '--help'.\n");
  // A near match to a known option is suggested in place of the advice to pass the word after
  // "--", which is what an unknown option gets otherwise, as in the next check.
  EXPECT_EQ(run({"audit", "--formt", "json"}).err,
            "error: unexpected argument '--formt' found\n\n"
            "  tip: a similar argument exists: '--format'\n\n"
            "Usage: kestrelfin audit [OPTIONS] [FILE]...\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(run({"audit", "-5"}).err,
            "error: unexpected argument '-5' found\n\n"
            "  tip: to pass '-5' as a value, use '-- -5'\n\n"
            "Usage: kestrelfin audit [OPTIONS] [FILE]...\n\n"
            "For more information, try '--help'.\n");
  // Only what is lacking is listed. The fixes file was given, so --to stands alone in the list
  // while the usage line still shows both.
  EXPECT_EQ(run({"apply", "f.json"}).err,
            "error: the following required arguments were not provided:\n"
            "  --to <FILE>\n\n"
            "Usage: kestrelfin apply [OPTIONS] --to <FILE> <FIXES>\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(run({"bench", "--before", "a.json"}).err,
            "error: the following required arguments were not provided:\n"
            "  --after <FILE>\n\n"
            "Usage: kestrelfin bench [OPTIONS] --before <FILE> --after <FILE>\n\n"
            "For more information, try '--help'.\n");
  // TRACE is optional, as its square brackets in the usage show, so only the report is asked for.
  EXPECT_EQ(run({"verify"}).err,
            "error: the following required arguments were not provided:\n"
            "  <REPORT>\n\n"
            "Usage: kestrelfin verify [OPTIONS] <REPORT> [TRACE]\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(run({"compare", "old.json"}).err,
            "error: the following required arguments were not provided:\n"
            "  <TARGET>\n\n"
            "Usage: kestrelfin compare [OPTIONS] <BASELINE> <TARGET>\n\n"
            "For more information, try '--help'.\n");
}

// A command's error, with its cause, ends in one error line with exit 2.
TEST(EntryTest, CommandErrorsPrintOneErrorLine) {
  // The threshold is attached with "=" so that its minus sign gets past the parser, and the run
  // fails at the file instead. Errors from a command begin with "Error:", whereas usage errors
  // begin with "error:".
  const RunResult r = run({"audit", "--threshold=-5", "no-such-trace.json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Cannot read file: no-such-trace.json: No such file or directory\n");

  // The message expected below is the one for an absent variable, so the result must not depend on
  // what the surrounding environment holds.
  test::ScopedEnv env({"KESTRELFIN_IMAGE_ROOT"});
  const RunResult agent = run({"agent", "status", "--scope", "image"});
  EXPECT_EQ(agent.status, 2);
  EXPECT_EQ(agent.out, "");
  EXPECT_EQ(agent.err,
            "Error: image scope requires KESTRELFIN_IMAGE_ROOT to name the provisioned "
            "image root: environment variable not found\n");
}

TEST(EntryTest, ErrorLineJoinsTheChain) {
  // The chain is built from the inside out: the cause is made first, and wrap puts the wider
  // context in front of it, with a colon between them when printed.
  Error nested("No such file or directory");
  nested.wrap("Cannot read missing.json");
  EXPECT_EQ(error_line(nested), "Error: Cannot read missing.json: No such file or directory");
  EXPECT_EQ(error_line(Error("plain")), "Error: plain");

  // Each hint gets a line; control characters within the chain and within
  // a hint are escaped alike.
  Error hinted("Cannot read a\nb.json");
  // hint can be chained, and the hints are printed in the order they were added.
  hinted.hint("Try c\x1b[2J.json").hint("or d.json");
  // The line feed in the file name comes out as a backslash and an n, so the real line feeds in
  // the result only separate the hints. The escape byte is written as text too and never reaches a
  // terminal as a control sequence.
  EXPECT_EQ(error_line(hinted), "Error: Cannot read a\\nb.json\nTry c\\x1b[2J.json\nor d.json");
}

}  // namespace
}  // namespace kf::cli
