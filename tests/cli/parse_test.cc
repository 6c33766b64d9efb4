// Whole command lines parsed into CliCommand records: every subcommand with
// its defaults and with every option given, the list and trailing arguments,
// and the value syntaxes at their limits.
#include "cli/cli_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kf::cli {
namespace {

using C = CliCommand;
using A = AgentCommand;

// The arguments start at the subcommand, with no program name before them. The error side,
// ParseExit, carries the text that the failure messages below print.
std::expected<Cli, ParseExit> parse(const std::vector<std::string>& args) {
  return Cli::from_command_line(args);
}

// Joins the arguments with single spaces to label a failing row, so {"list", "-a", "planner"}
// reads "list -a planner". Nothing is quoted: an argument that contains a space looks like two, so
// the result is for messages and not for parsing again.
std::string parse_joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// One row of a table: a command line and the complete record it must give. Since the whole record
// is compared, a row also fails when an option changes a field it should have left alone.
struct ParseCase {
  std::vector<std::string> args;
  CliCommand expected;
};

// Runs every row until one is refused. ASSERT_TRUE then leaves this helper, so the rows after it
// go unchecked while the calling test carries on; a row that parses to the wrong record is
// reported and the loop continues. The streamed error text is evaluated just on failure, which
// matters because error() may not be called on a parse that succeeded.
void expect_parses(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    auto cli = parse(c.args);
    ASSERT_TRUE(cli.has_value()) << parse_joined(c.args) << "\n" << cli.error().text;
    EXPECT_TRUE(cli->command == c.expected) << parse_joined(c.args);
  }
}

// Builds the expected record from a default Audit and lets the callback change it in place. A row
// thus names the fields its options set, and the comparison holds the remaining ones to their
// defaults. The callback must take its argument by reference, or its edits are lost.
C::Audit audit_with(auto&& edit) {
  C::Audit a;
  edit(a);
  return a;
}

// The rows cover the ways to attach a value (separate, "--store=false", "-t=7.5", "-fjson") and
// the edges of the file list: a lone "-" is a file, and "--" turns "-odd.json" into one. For
// --min-steps a leading plus is accepted, and 18446744073709551615 is 2^64 - 1, so the value must
// not pass through a signed or floating type on its way.
TEST(ParseTest, Audit) {
  expect_parses({
      {{"audit"}, {C::Audit{}}},
      {{"audit", "t.json"}, {audit_with([](auto& a) { a.files = {"t.json"}; })}},
      {{"audit", "a.json", "b.json", "traces"},
       {audit_with([](auto& a) { a.files = {"a.json", "b.json", "traces"}; })}},
      {{"audit", "a.json", "-f", "json", "b.json"}, {audit_with([](auto& a) {
         // Files on both sides of an option end up in one list, in the order they were typed.
         a.files = {"a.json", "b.json"};
         a.format = OutputFormat::Json;
       })}},
      {{"audit", "t.json", "-f", "json", "-t", "70", "-F", "claude-code", "--cost-per-million",
        "1.5", "--store", "false", "--hermetic", "--enhanced", "--weights", "w.json",
        "--min-steps", "0"},
       {C::Audit{{"t.json"}, OutputFormat::Json, 70.0, TraceFormatArg::ClaudeCode, 1.5, false,
                 true, true, "w.json", 0}}},
      {{"audit", "--trace-format", "claude-code"},
       {audit_with([](auto& a) { a.trace_format = TraceFormatArg::ClaudeCode; })}},
      {{"audit", "--store=false"}, {audit_with([](auto& a) { a.store = false; })}},
      {{"audit", "--threshold=-5"}, {audit_with([](auto& a) { a.threshold = -5.0; })}},
      {{"audit", "-t=7.5"}, {audit_with([](auto& a) { a.threshold = 7.5; })}},
      {{"audit", "-fjson"}, {audit_with([](auto& a) { a.format = OutputFormat::Json; })}},
      {{"audit", "--min-steps", "+3"}, {audit_with([](auto& a) { a.min_steps = 3; })}},
      {{"audit", "--min-steps", "18446744073709551615"},
       {audit_with([](auto& a) { a.min_steps = 18446744073709551615ull; })}},
      {{"audit", "--", "-odd.json"}, {audit_with([](auto& a) { a.files = {"-odd.json"}; })}},
      {{"audit", "-"}, {audit_with([](auto& a) { a.files = {"-"}; })}},
  });
}

// Pins the accepted spellings of a number: no digit needed before or after the point, either case
// of the exponent letter, an explicit plus, and infinity in short or long form. A value too large
// for a double is not refused: 1e400 lies beyond the largest finite value, about 1.8e308, and
// reads as infinity.
TEST(ParseTest, FloatSyntax) {
  const struct {
    const char* text;
    double expected;
  } cases[] = {{"70", 70.0}, {"-2.5e3", -2500.0}, {".5", 0.5}, {"5.", 5.0}, {"+1E-2", 0.01},
               {"1e400", HUGE_VAL}, {"-INF", -HUGE_VAL}, {"Infinity", HUGE_VAL}};
  for (const auto& c : cases) {
    // Joining with "=" keeps texts such as "-2.5e3" and "-INF" in the same argument as the option
    // name, where their minus sign cannot be taken for the start of another option.
    auto cli = parse({"audit", std::string("--threshold=") + c.text});
    ASSERT_TRUE(cli.has_value()) << c.text << cli.error().text;
    // The comparison is exact, with no tolerance: "+1E-2" has to give the very double that the
    // literal 0.01 gives. Equality also works for the infinities.
    EXPECT_EQ(std::get<C::Audit>(cli->command.value).threshold, c.expected) << c.text;
  }
  // NaN stands apart from the table because it is unequal to itself, so an equality check would
  // fail even on a correct parse.
  auto nan = parse({"compare", "a", "b", "--regression-threshold", "NaN"});
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(std::get<C::Compare>(nan->command.value).regression_threshold));
}

// Empty braces in the expected records mean that nothing was given. Parsing does not look at what
// a file is: "bundle.zip" and "report.json" give the same kind of Verify record, and import
// without any file still parses. The --runs rows hold both ends of the unsigned 32-bit range, 0
// and 4294967295.
TEST(ParseTest, ImportVerifyListCompareCost) {
  expect_parses({
      {{"import", "export.json"}, {C::ImportTrace{{"export.json"}, TraceFormatArg::Auto, {}, false}}},
      {{"import", "--from", "langsmith", "a.json", "b.json", "--out", "dir", "--audit"},
       {C::ImportTrace{{"a.json", "b.json"}, TraceFormatArg::LangSmith, "dir", true}}},
      {{"import"}, {C::ImportTrace{}}},
      {{"verify", "report.json"}, {C::Verify{"report.json", {}, TextJson::Text}}},
      {{"verify", "bundle.zip"}, {C::Verify{"bundle.zip", {}, TextJson::Text}}},
      {{"verify", "r.json", "t.json", "-f", "json"}, {C::Verify{"r.json", "t.json", TextJson::Json}}},
      {{"list"}, {C::List{{}, OutputFormat::Markdown}}},
      {{"list", "-a", "planner", "-f", "json"}, {C::List{"planner", OutputFormat::Json}}},
      {{"compare", "old.json", "new.json"},
       {C::Compare{"old.json", "new.json", OutputFormat::Markdown, 10.0}}},
      {{"compare", "old.json", "new.json", "--regression-threshold", "2.5", "--format", "json"},
       {C::Compare{"old.json", "new.json", OutputFormat::Json, 2.5}}},
      {{"cost", "a.json", "b.json", "c.json"},
       {C::Cost{{"a.json", "b.json", "c.json"}, 50000, {}, {}, ProviderPreset::AnthropicClaude35Sonnet,
                OutputFormat::Markdown}}},
      {{"cost", "a.json", "--input-cost", "0.003", "--runs", "4294967295", "--provider",
        "google-gemini-1-5-flash", "--output-cost", "0.01", "-f", "json"},
       {C::Cost{{"a.json"}, 4294967295u, 0.003, 0.01, ProviderPreset::GoogleGemini15Flash,
                OutputFormat::Json}}},
      {{"cost", "a.json", "--runs", "0"},
       {C::Cost{{"a.json"}, 0, {}, {}, ProviderPreset::AnthropicClaude35Sonnet, OutputFormat::Markdown}}},
  });
}

// Lists of step ids are split at commas and joined over repeated options, so "3" followed by "8,9"
// gives {3, 8, 9}. Order and duplicates survive: "9,3,3" stays {9, 3, 3}, which leaves sorting and
// removing repeats to the code that uses the list. The three flags of Apply are positional here,
// in the order all, force, dry run.
TEST(ParseTest, SimulateApplyBench) {
  expect_parses({
      {{"simulate", "t.json"}, {C::Simulate{"t.json", {}, {}, OutputFormat::Markdown}}},
      {{"simulate", "t.json", "--remove", "3,8,9"}, {C::Simulate{"t.json", {3, 8, 9}, {}, OutputFormat::Markdown}}},
      {{"simulate", "t.json", "--remove", "3", "--remove", "8,9"},
       {C::Simulate{"t.json", {3, 8, 9}, {}, OutputFormat::Markdown}}},
      {{"simulate", "t.json", "--remove", "9,3,3", "--merge", "6,7,8", "-f", "json"},
       {C::Simulate{"t.json", {9, 3, 3}, {6, 7, 8}, OutputFormat::Json}}},
      {{"simulate", "--merge=6,7", "t.json"}, {C::Simulate{"t.json", {}, {6, 7}, OutputFormat::Markdown}}},
      {{"simulate", "t.json", "--remove", "4294967295"},
       {C::Simulate{"t.json", {4294967295u}, {}, OutputFormat::Markdown}}},
      {{"apply", "fixes.json", "--to", "prompt.txt"}, {C::Apply{"fixes.json", "prompt.txt", false, false, false}}},
      {{"apply", "fixes.json", "--to", "prompt.txt", "--force"},
       {C::Apply{"fixes.json", "prompt.txt", false, true, false}}},
      {{"apply", "--all", "--dry-run", "--to=p.txt", "f.json"}, {C::Apply{"f.json", "p.txt", true, false, true}}},
      {{"bench", "--before", "a.json", "--after", "b.json"},
       {C::Bench{"a.json", "b.json", {}, OutputFormat::Markdown}}},
      {{"bench", "--after", "b.json", "--before", "a.json", "--fixes", "f.json", "-f", "json"},
       {C::Bench{"a.json", "b.json", "f.json", OutputFormat::Json}}},
  });
}

// A trace given both as an argument and through --trace fills two separate fields, and parsing
// does not choose between them. The numeric rows sit on limits: 0 and 255 iterations, ports 0 and
// 65535.
TEST(ParseTest, OptimizeReplayExportKeygenServe) {
  expect_parses({
      {{"optimize"}, {C::Optimize{}}},
      {{"optimize", "t.json", "--trace", "u.json", "--budget-ratio", "5", "--out", "p.json",
        "--system-prompt", "s.txt", "--output", "o.txt", "--iterations", "255", "--target-tas",
        "150", "-f", "json"},
       {C::Optimize{"t.json", "u.json", 5.0, "p.json", "s.txt", "o.txt", 255, 150.0, OutputFormat::Json}}},
      {{"optimize", "--iterations", "0"}, {[] {
         // The lambda is called on the spot, so that the row can set one field by name and keep
         // the defaults of the others.
         C::Optimize o;
         o.iterations = 0;
         return o;
       }()}},
      {{"replay", "--trace", "t.json", "--policy", "p.json"},
       {C::Replay{"t.json", "p.json", OutputFormat::Markdown}}},
      {{"replay", "--policy", "p.json", "--trace", "t.json", "--format", "json"},
       {C::Replay{"t.json", "p.json", OutputFormat::Json}}},
      {{"export", "t.json"}, {C::Export{"t.json", {}, {}, false, OutputFormat::Markdown, {}}}},
      {{"export", "t.json", "--otel", "http://x:4318", "--webhook", "https://h", "--print", "-f",
        "json", "--bundle", "b.zip"},
       {C::Export{"t.json", "http://x:4318", "https://h", true, OutputFormat::Json, "b.zip"}}},
      {{"keygen"}, {C::Keygen{}}},
      {{"serve"}, {C::Serve{8080, "127.0.0.1", {}}}},
      {{"serve", "--port", "65535", "--bind", "0.0.0.0", "--db", ":mem:"}, {C::Serve{65535, "0.0.0.0", ":mem:"}}},
      {{"serve", "--port", "0"}, {C::Serve{0, "127.0.0.1", {}}}},
  });
}

TEST(ParseTest, ClaudeGroup) {
  using CC = ClaudeCommand;
  // Adds the wrapping layers around one subcommand's record, so that the rows show just the
  // innermost part.
  auto claude = [](auto v) { return CliCommand{C::Claude{CC{std::move(v)}}}; };
  // A hook sits two layers deeper than the other claude subcommands: its own command record, then
  // CC::Hook, and then the layers that the lambda above adds.
  auto hook = [&](auto v) { return claude(CC::Hook{ClaudeHookCommand{std::move(v)}}); };
  expect_parses({
      {{"claude", "install"}, claude(CC::Install{ClaudeSettingsScope::Local, CoachMode::Coach, false})},
      {{"claude", "install", "--scope", "user", "--mode", "passive", "--with-skill"},
       claude(CC::Install{ClaudeSettingsScope::User, CoachMode::Passive, true})},
      {{"claude", "uninstall"}, claude(CC::Uninstall{ClaudeSettingsScope::Local, false})},
      {{"claude", "uninstall", "--scope", "project", "--with-skill"},
       claude(CC::Uninstall{ClaudeSettingsScope::Project, true})},
      {{"claude", "convert", "t.jsonl"}, claude(CC::Convert{"t.jsonl", {}})},
      {{"claude", "convert", "t.jsonl", "--out", "trace.json"}, claude(CC::Convert{"t.jsonl", "trace.json"})},
      {{"claude", "hook", "session-end"}, hook(ClaudeHookCommand::SessionEnd{CoachMode::Coach})},
      {{"claude", "hook", "session-end", "--mode", "passive"},
       hook(ClaudeHookCommand::SessionEnd{CoachMode::Passive})},
      {{"claude", "hook", "session-start"}, hook(ClaudeHookCommand::SessionStart{})},
  });
}

// The run rows fix where option parsing stops. A leading "--" is dropped, but from the first word
// of the tool's command on everything is passed through as typed, including "--help", "-h" and a
// later "--". Bytes that are not valid UTF-8 pass unchanged. A verify key is stored as plain text
// here, so "not hex at all" is no parse error.
TEST(ParseTest, AgentGroup) {
  auto agent = [](auto v) { return CliCommand{C::Agent{A{std::move(v)}}}; };
  expect_parses({
      {{"agent", "doctor"}, agent(A::Doctor{TextJson::Text})},
      {{"agent", "doctor", "--format", "json"}, agent(A::Doctor{TextJson::Json})},
      {{"agent", "install"},
       agent(A::Install{AgentHost::Auto, AgentScope::Project, AgentMode::Coach, false, TextJson::Text})},
      {{"agent", "install", "--host", "codex", "--scope", "user", "--mode", "enforce", "--dry-run",
        "--format", "json"},
       agent(A::Install{AgentHost::Codex, AgentScope::User, AgentMode::Enforce, true, TextJson::Json})},
      {{"agent", "status"}, agent(A::Status{AgentHost::Auto, AgentScope::Project, TextJson::Text})},
      {{"agent", "status", "--host", "gemini", "--scope", "image"},
       agent(A::Status{AgentHost::Gemini, AgentScope::Image, TextJson::Text})},
      {{"agent", "uninstall"}, agent(A::Uninstall{AgentHost::Auto, AgentScope::Project, false, TextJson::Text})},
      {{"agent", "uninstall", "--dry-run", "--host", "claude"},
       agent(A::Uninstall{AgentHost::Claude, AgentScope::Project, true, TextJson::Text})},
      {{"agent", "run"}, agent(A::Run{})},
      {{"agent", "run", "--"}, agent(A::Run{})},
      {{"agent", "run", "tool"}, agent(A::Run{{"tool"}})},
      {{"agent", "run", "--", "tool", "--flag", "value"}, agent(A::Run{{"tool", "--flag", "value"}})},
      {{"agent", "run", "tool", "--flag"}, agent(A::Run{{"tool", "--flag"}})},
      {{"agent", "run", "tool", "--help", "-h", "--", "x"}, agent(A::Run{{"tool", "--help", "-h", "--", "x"}})},
      {{"agent", "run", "--flag", "x"}, agent(A::Run{{"--flag", "x"}})},
      {{"agent", "run", "\xff\xfe raw"}, agent(A::Run{{"\xff\xfe raw"}})},
      {{"agent", "hook", "--event", "stop"}, agent(A::Hook{AgentHost::Generic, HookEvent::Stop})},
      {{"agent", "hook", "--host", "codex", "--event", "pre-compress"},
       agent(A::Hook{AgentHost::Codex, HookEvent::PreCompress})},
      {{"agent", "verify-receipt", "r.json"}, agent(A::VerifyReceipt{"r.json", {}, TextJson::Text})},
      {{"agent", "verify-receipt", "r.json", "--verify-key", "not hex at all", "--format", "json"},
       agent(A::VerifyReceipt{"r.json", "not hex at all", TextJson::Json})},
  });
}

// Defaults come from the definition's default texts, read like given values:
// the records' member defaults must agree with them.
TEST(ParseTest, DefaultTextsMatchRecordDefaults) {
  auto serve = parse({"serve"});
  ASSERT_TRUE(serve.has_value());
  EXPECT_TRUE(serve->command == CliCommand{C::Serve{}});
  auto optimize = parse({"optimize"});
  ASSERT_TRUE(optimize.has_value());
  EXPECT_EQ(std::get<C::Optimize>(optimize->command.value).budget_ratio, 0.4);
}

// Extraction errors are a backstop the parser never lets through; they are
// still reported as usage errors against the definition.
TEST(ParseTest, ExtractionErrors) {
  // The matches are built by hand in this test, because a command line that went through the
  // parser would already have been refused or filled with defaults.
  ArgMatches none;
  auto missing = CliCommand::from_parse_result(none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "a subcommand is required but one was not provided");

  ArgMatches unknown;
  unknown.set_subcommand("frobnicate", ArgMatches{});
  auto bad = CliCommand::from_parse_result(unknown);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "the subcommand 'frobnicate' wasn't recognized");

  // A parsed "list" would carry the default for format; this empty one does not. The agent filter
  // is absent as well but is optional, so format is the field reported.
  ArgMatches empty_list;
  empty_list.set_subcommand("list", ArgMatches{});
  auto no_format = CliCommand::from_parse_result(empty_list);
  ASSERT_FALSE(no_format.has_value());
  EXPECT_EQ(no_format.error().message, "the following required argument was not provided: format");
  // The renderer receives just the definition and the error, yet the usage line names "list", so
  // the error itself must remember the subcommand it arose in.
  EXPECT_EQ(render_usage_error(Cli::definition(), no_format.error()),
            "error: the following required argument was not provided: format\n\n"
            "Usage: kestrelfin list [OPTIONS]\n\n"
            "For more information, try '--help'.\n");

  // Inside the agent group the first missing field in declaration order decides.
  ArgMatches install;
  // Only scope gets an entry; host, mode and format have none. The error still has to name host,
  // which comes before scope in the record.
  install.values_of("scope").push_back(ArgValue{});
  ArgMatches agent;
  // The nesting is built from the inside out. Each level is moved into its parent, so it must be
  // complete by then and not used afterwards.
  agent.set_subcommand("install", std::move(install));
  ArgMatches top;
  top.set_subcommand("agent", std::move(agent));
  auto no_host = CliCommand::from_parse_result(top);
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(no_host.error().message, "the following required argument was not provided: host");
}

}  // namespace
}  // namespace kf::cli
