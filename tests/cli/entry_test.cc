// The executable's entry run in-process on argument vectors: what reaches
// standard output and standard error, and the exit status.
#include "cli/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_data.h"

namespace kf::cli {
namespace {

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

RunResult run(const std::vector<std::string>& args) {
  Console console;
  const int status = run_main(args, console);
  return {status, console.captured_out(), console.captured_err()};
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(EntryTest, VersionAndHelpGoToStandardOutput) {
  const struct {
    std::vector<std::string> args;
    std::string out_starts_with;
  } cases[] = {
      {{"--version"}, "kestrelfin 1.1.0\n"},
      {{"-V"}, "kestrelfin 1.1.0\n"},
      {{"-h"}, "The token-efficiency score for AI agents. Audit reasoning traces and eliminate "
               "token waste.\n\nUsage: kestrelfin <COMMAND>\n"},
      {{"--help"}, "The token-efficiency score for AI agents. Audit reasoning traces and eliminate "
                   "token waste.\n\nExit codes:\n"},
      {{"help"}, "The token-efficiency score for AI agents. Audit reasoning traces and eliminate "
                 "token waste.\n\nExit codes:\n"},
      {{"help", "audit"}, "Audit a trace file and produce an efficiency report.\n\nGate semantics:"},
      {{"audit", "--help"}, "Audit a trace file and produce an efficiency report.\n\nGate semantics:"},
      {{"audit", "-h"}, "Audit a trace file and produce an efficiency report\n\nUsage: kestrelfin audit"},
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
  const std::string codes =
      "Exit codes:\n"
      "  0  success - the command ran (an audit completed; any gate that was set passed)\n"
      "  1  gate failure - an explicit gate failed: audit/compare --threshold, compare "
      "regression, or verify tamper/mismatch\n"
      "  2  error - bad input, IO, or parse failure (distinct from a failed gate)\n";
  EXPECT_NE(run({"--help"}).out.find(codes), std::string::npos);
  EXPECT_EQ(run({"-h"}).out.find("Exit codes:"), std::string::npos);
}

TEST(EntryTest, GroupsWithoutSubcommandShowHelpAsUsageError) {
  const struct {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{}, "Usage: kestrelfin <COMMAND>\n"},
      {{"agent"}, "Usage: kestrelfin agent <COMMAND>\n"},
      {{"claude"}, "Usage: kestrelfin claude <COMMAND>\n"},
      {{"claude", "hook"}, "Usage: kestrelfin claude hook <COMMAND>\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << joined(c.args);
    EXPECT_EQ(r.out, "") << joined(c.args);
    EXPECT_NE(r.err.find(c.usage), std::string::npos) << joined(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find("Commands:\n"), std::string::npos) << joined(c.args);
  }
}

// The exact rejection texts of value lists.
TEST(EntryTest, InvalidValueMessages) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"audit", "t.json", "-f", "Markdown"},
       "error: invalid value 'Markdown' for '--format <FORMAT>'\n"
       "  [possible values: markdown, json]\n\n"
       "  tip: a similar value exists: 'markdown'\n\n"
       "For more information, try '--help'.\n"},
      {{"audit", "t.json", "-f", "JSON"},
       "error: invalid value 'JSON' for '--format <FORMAT>'\n"
       "  [possible values: markdown, json]\n\n"
       "For more information, try '--help'.\n"},
      {{"audit", "-f", ""},
       "error: a value is required for '--format <FORMAT>' but none was supplied\n"
       "  [possible values: markdown, json]\n\n"
       "For more information, try '--help'.\n"},
      {{"audit", "--format="},
       "error: a value is required for '--format <FORMAT>' but none was supplied\n"
       "  [possible values: markdown, json]\n\n"
       "For more information, try '--help'.\n"},
      {{"audit", "--store"},
       "error: a value is required for '--store <BOOL>' but none was supplied\n"
       "  [possible values: true, false]\n\n"
       "For more information, try '--help'.\n"},
      {{"audit", "-F", "bad\xff"},
       "error: invalid value 'bad\xEF\xBF\xBD' for '--trace-format <TRACE_FORMAT>'\n"
       "  [possible values: auto, raw, langsmith, otel, claude-code, langfuse, phoenix]\n\n"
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
  const struct {
    std::vector<std::string> args;
    std::string tip;  // empty: no tip
  } cases[] = {
      {{"audit", "-f", "texson"}, "json"},
      {{"audit", "-F", "claude_code"}, "claude-code"},
      {{"import", "--from", "lang"}, "langfuse"},
      {{"agent", "hook", "--event", "session_start"}, "session-start"},
      {{"agent", "install", "--host", "claude-code"}, "claude"},
      {{"claude", "install", "--scope", "Local"}, "local"},
      {{"cost", "a", "--provider", "openai-gpt5"}, "openai-gpt4o"},
      {{"agent", "hook", "--event", "finish"}, ""},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << joined(c.args);
    const std::size_t at = r.err.find("  tip: a similar value exists: '");
    if (c.tip.empty()) {
      EXPECT_EQ(at, std::string::npos) << joined(c.args) << "\n" << r.err;
    } else {
      EXPECT_NE(r.err.find("  tip: a similar value exists: '" + c.tip + "'\n"), std::string::npos)
          << joined(c.args) << "\n" << r.err;
    }
  }
}

// Every other rejection: its first line, exit status 2, nothing on stdout.
TEST(EntryTest, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"bogus"}, "error: unrecognized subcommand 'bogus'"},
      {{"--store", "x"}, "error: unexpected argument '--store' found"},
      {{"agent", "bogus"}, "error: unrecognized subcommand 'bogus'"},
      {{"audit", "--threshold", "-5"},
       "error: a value is required for '--threshold <THRESHOLD>' but none was supplied"},
      {{"audit", "--min-steps", "-1"},
       "error: a value is required for '--min-steps <N>' but none was supplied"},
      {{"audit", "--min-steps", "2.5"},
       "error: invalid value '2.5' for '--min-steps <N>': invalid digit found in string"},
      {{"audit", "--min-steps=18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--min-steps <N>': number too large to "
       "fit in target type"},
      {{"audit", "--store", "t.json"}, "error: invalid value 't.json' for '--store <BOOL>'"},
      {{"audit", "-f", "json", "--format", "json"},
       "error: the argument '--format <FORMAT>' cannot be used multiple times"},
      {{"audit", "--hermetic", "--hermetic"},
       "error: the argument '--hermetic' cannot be used multiple times"},
      {{"audit", "--hermetic=yes"},
       "error: unexpected value 'yes' for '--hermetic' found; no more were expected"},
      {{"audit", "-x"}, "error: unexpected argument '-x' found"},
      {{"import", "--source-format", "raw"}, "error: unexpected argument '--source-format' found"},
      {{"simulate", "t", "--remove", "3,x"},
       "error: invalid value 'x' for '--remove <REMOVE>': invalid digit found in string"},
      {{"simulate", "t", "--remove", "3.5"},
       "error: invalid value '3.5' for '--remove <REMOVE>': invalid digit found in string"},
      {{"simulate", "t", "--remove=-1"},
       "error: invalid value '-1' for '--remove <REMOVE>': -1 is not in 0..=4294967295"},
      {{"simulate", "t", "--remove", "4294967296"},
       "error: invalid value '4294967296' for '--remove <REMOVE>': 4294967296 is not in "
       "0..=4294967295"},
      {{"simulate", "--remove", "3"}, "error: the following required arguments were not provided:"},
      {{"cost", "a", "--runs", "1.5"},
       "error: invalid value '1.5' for '--runs <RUNS>': invalid digit found in string"},
      {{"cost"}, "error: the following required arguments were not provided:"},
      {{"verify", "a", "b", "c"}, "error: unexpected argument 'c' found"},
      {{"verify", "r.json", "-f", "markdown"}, "error: invalid value 'markdown' for '--format <FORMAT>'"},
      {{"list", "-f", "text"}, "error: invalid value 'text' for '--format <FORMAT>'"},
      {{"compare", "a", "b", "--regression-threshold", "ten"},
       "error: invalid value 'ten' for '--regression-threshold <REGRESSION_THRESHOLD>': invalid "
       "float literal"},
      {{"apply", "f.json", "--to", "p.txt", "--dry-run", "false"}, "error: unexpected argument 'false' found"},
      {{"bench", "a.json", "b.json"}, "error: unexpected argument 'a.json' found"},
      {{"optimize", "--iterations", "256"},
       "error: invalid value '256' for '--iterations <ITERATIONS>': 256 is not in 0..=255"},
      {{"serve", "--port", "65536"},
       "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"replay", "a.json", "b.json"}, "error: unexpected argument 'a.json' found"},
      {{"keygen", "x"}, "error: unexpected argument 'x' found"},
      {{"export", "t.json", "--print=1"}, "error: unexpected value '1' for '--print' found; no more were expected"},
      {{"claude", "uninstall", "--mode", "coach"}, "error: unexpected argument '--mode' found"},
      {{"claude", "convert", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"claude", "hook", "session-start", "x"}, "error: unexpected argument 'x' found"},
      {{"claude", "install", "-s", "user"}, "error: unexpected argument '-s' found"},
      {{"agent", "doctor", "-f", "json"}, "error: unexpected argument '-f' found"},
      {{"agent", "uninstall", "--mode", "coach"}, "error: unexpected argument '--mode' found"},
      {{"agent", "hook"}, "error: the following required arguments were not provided:"},
      {{"agent", "run"}, "error: the following required arguments were not provided:"},
      {{"agent", "verify-receipt"}, "error: the following required arguments were not provided:"},
      {{"agent", "verify-receipt", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"audit", "--version"}, "error: unexpected argument '--version' found"},
      {{"help", "nope"}, "error: unrecognized subcommand 'nope'"},
      {{"list", "-a", "bad\xff"}, "error: invalid UTF-8 was detected"},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2) << joined(c.args);
    EXPECT_EQ(first_line(r.err), c.first) << joined(c.args) << "\n" << r.err;
    EXPECT_TRUE(r.err.ends_with("\nFor more information, try '--help'.\n")) << joined(c.args);
    EXPECT_EQ(r.out, "") << joined(c.args);
    EXPECT_EQ(r.err.find("Error: "), std::string::npos) << joined(c.args);
  }
}

TEST(EntryTest, UsageErrorLayout) {
  EXPECT_EQ(run({"audi"}).err,
            "error: unrecognized subcommand 'audi'\n\n"
            "  tip: a similar subcommand exists: 'audit'\n\n"
            "Usage: kestrelfin <COMMAND>\n\n"
            "For more information, try '--help'.\n");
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
  EXPECT_NE(run({"verify"}).err.find("\n  <REPORT>\n"), std::string::npos);
  EXPECT_NE(run({"compare", "old.json"}).err.find("\n  <TARGET>\n"), std::string::npos);
  EXPECT_NE(run({"cost"}).err.find("\n  <FILE>...\n"), std::string::npos);
  EXPECT_NE(run({"agent", "hook"}).err.find("\n  --event <EVENT>\n"), std::string::npos);
}

// A command's error, and a command this build does not carry, end in one
// error line with exit 2.
TEST(EntryTest, CommandErrorsPrintOneErrorLine) {
  const RunResult r = run({"audit", "--threshold=-5", "no-such-trace.json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Cannot read file: no-such-trace.json: No such file or directory\n");

  const RunResult agent = run({"agent", "doctor"});
  EXPECT_EQ(agent.status, 2);
  EXPECT_EQ(agent.err, "Error: the agent command is not available in this build\n");
}

TEST(EntryTest, ErrorLineJoinsTheChain) {
  Error nested("No such file or directory");
  nested.wrap("Cannot read missing.json");
  EXPECT_EQ(error_line(nested), "Error: Cannot read missing.json: No such file or directory");
  EXPECT_EQ(error_line(Error("plain")), "Error: plain");
}

}  // namespace
}  // namespace kf::cli
