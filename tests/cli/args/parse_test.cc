// Whole command lines parsed into CliCommand records: every subcommand with
// its defaults and with every option given, the list and trailing arguments,
// the value syntaxes at their limits, and records built by hand starting from
// the declared defaults.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/args/cli_command.h"
#include "cli/args/cli_definition.h"

namespace kf::cli {
namespace {

using C = CliCommand;
using A = AgentCommand;

std::expected<Cli, ParseExit> parse(const std::vector<std::string>& args) {
  return Cli::from_command_line(args);
}

// Builds the label for failure messages, for example "audit t.json". Nothing is quoted, so an
// argument with a space in it looks like two.
std::string parse_joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The expectation is a complete record, so a field that a case does not mention must still hold
// its default.
struct ParseCase {
  std::vector<std::string> args;
  CliCommand expected;
};

// ASSERT leaves only this helper: after a line that fails to parse, the remaining cases of the
// table are skipped. A record that parses but differs is reported and the loop goes on.
void expect_parses(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    auto cli = parse(c.args);
    ASSERT_TRUE(cli.has_value()) << parse_joined(c.args) << "\n" << cli.error().text;
    EXPECT_TRUE(cli->command == c.expected) << parse_joined(c.args);
  }
}

// A record built by hand: its declared defaults, then `edit`.
template <class R>
R with(auto&& edit) {
  // The declared defaults are in place before `edit` runs, so a case names just the fields its
  // command line changes.
  R r;
  edit(r);
  return r;
}

// Shorthand for the many audit cases below; their lambdas take auto&, so the record is edited in
// place.
C::Audit audit_with(auto&& edit) { return with<C::Audit>(edit); }

TEST(ParseTest, Audit) {
  // Besides the plain forms, the table covers the ways to attach a value: "--threshold=-5" for one
  // that begins with a dash, "-t=7.5", where the equals sign is not part of the value, and
  // "-fjson" with no separator. "+3" is read as 3, and 18446744073709551615 is the largest
  // unsigned 64-bit value. After "--" a name such as "-odd.json" is a file, and a lone "-" is one
  // even without it.
  expect_parses({
      {{"audit"}, {C::Audit{}}},
      {{"audit", "t.json"}, {audit_with([](auto& a) { a.files = {"t.json"}; })}},
      {{"audit", "a.json", "b.json", "traces"}, {audit_with([](auto& a) {
         a.files = {"a.json", "b.json", "traces"};
       })}},
      {{"audit", "a.json", "-f", "json", "b.json"}, {audit_with([](auto& a) {
         // An option between two files does not end the list: both are kept, in the order given.
         a.files = {"a.json", "b.json"};
         a.format = ReportFormat::Json;
       })}},
      {{"audit", "t.json", "-f", "json", "-t", "70", "-F", "claude-code", "--cost-per-million",
        "1.5", "--store", "false", "--hermetic", "--enhanced", "--weights", "w.json", "--min-steps",
        "0"},
       {audit_with([](auto& a) {
         // Every option at once. The values differ from the defaults, since one that equals its
         // default would pass even if the option were ignored: store is true and min_steps is 5
         // unless given.
         a.files = {"t.json"};
         a.format = ReportFormat::Json;
         a.threshold = 70.0;
         a.trace_format = TraceFormatArg::ClaudeCode;
         a.cost_per_million = 1.5;
         a.store = false;
         a.hermetic = true;
         a.enhanced = true;
         a.weights = "w.json";
         a.min_steps = 0;
       })}},
      {{"audit", "--trace-format", "claude-code"},
       {audit_with([](auto& a) { a.trace_format = TraceFormatArg::ClaudeCode; })}},
      {{"audit", "--store=false"}, {audit_with([](auto& a) { a.store = false; })}},
      {{"audit", "--threshold=-5"}, {audit_with([](auto& a) { a.threshold = -5.0; })}},
      {{"audit", "-t=7.5"}, {audit_with([](auto& a) { a.threshold = 7.5; })}},
      {{"audit", "-fjson"}, {audit_with([](auto& a) { a.format = ReportFormat::Json; })}},
      {{"audit", "-f", "markdown"},
       {audit_with([](auto& a) { a.format = ReportFormat::Markdown; })}},
      {{"audit", "--min-steps", "+3"}, {audit_with([](auto& a) { a.min_steps = 3; })}},
      {{"audit", "--min-steps", "18446744073709551615"},
       {audit_with([](auto& a) { a.min_steps = 18446744073709551615ull; })}},
      {{"audit", "--", "-odd.json"}, {audit_with([](auto& a) { a.files = {"-odd.json"}; })}},
      {{"audit", "-"}, {audit_with([](auto& a) { a.files = {"-"}; })}},
  });
}

TEST(ParseTest, FloatSyntax) {
  // The syntaxes accepted for a floating-point value: a missing digit on either side of the point,
  // a leading plus, an exponent in either case, and infinity in words of any case. "1e400" lies
  // beyond the largest double, about 1.8e308, and gives infinity instead of an error.
  const struct {
    const char* text;
    double expected;
  } cases[] = {{"70", 70.0},    {"-2.5e3", -2500.0}, {".5", 0.5},         {"5.", 5.0},
               {"+1E-2", 0.01}, {"1e400", HUGE_VAL}, {"-INF", -HUGE_VAL}, {"Infinity", HUGE_VAL}};
  for (const auto& c : cases) {
    // Attached with an equals sign, because "-2.5e3" and "-INF" begin with a dash.
    auto cli = parse({"audit", std::string("--threshold=") + c.text});
    ASSERT_TRUE(cli.has_value()) << c.text << cli.error().text;
    // Exact comparison works for the infinite cases too, as an infinity equals itself.
    EXPECT_EQ(std::get<C::Audit>(cli->command.value).threshold, c.expected) << c.text;
  }
  // NaN is checked apart from the table because it compares unequal even to itself.
  auto nan = parse({"compare", "a", "b", "--regression-threshold", "NaN"});
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(std::get<C::Compare>(nan->command.value).regression_threshold));
}

TEST(ParseTest, ImportVerifyListCompareCost) {
  // Covers commands whose positionals are a list, as in import and cost, next to those with fixed
  // places, as in verify and compare. A bare import also parses, with an empty list of inputs.
  expect_parses({
      {{"import", "export.json"},
       {with<C::ImportTrace>([](auto& c) { c.inputs = {"export.json"}; })}},
      {{"import", "--from", "langsmith", "a.json", "b.json", "--out", "dir", "--audit"},
       {with<C::ImportTrace>([](auto& c) {
         // The files between the options form one list; --audit at the end is a separate switch.
         c.inputs = {"a.json", "b.json"};
         c.source_format = TraceFormatArg::LangSmith;
         c.out = "dir";
         c.audit = true;
       })}},
      {{"import"}, {C::ImportTrace{}}},
      {{"verify", "report.json"}, {with<C::Verify>([](auto& c) { c.report = "report.json"; })}},
      {{"verify", "bundle.zip"}, {with<C::Verify>([](auto& c) { c.report = "bundle.zip"; })}},
      {{"verify", "r.json", "t.json", "-f", "json"}, {with<C::Verify>([](auto& c) {
         // Meaning goes by position: the first argument is the report, the second the optional
         // trace. The name's ending plays no part, as "bundle.zip" above lands in the same field
         // as "report.json".
         c.report = "r.json";
         c.trace = "t.json";
         c.format = TextJson::Json;
       })}},
      {{"list"}, {C::List{}}},
      {{"list", "-a", "planner", "-f", "json"}, {with<C::List>([](auto& c) {
         c.agent = "planner";
         c.format = ReportFormat::Json;
       })}},
      {{"compare", "old.json", "new.json"}, {with<C::Compare>([](auto& c) {
         // The first positional is the baseline and the second the target, so swapping them on the
         // command line gives a different record.
         c.baseline = "old.json";
         c.target = "new.json";
       })}},
      {{"compare", "old.json", "new.json", "--regression-threshold", "2.5", "--format", "json"},
       {with<C::Compare>([](auto& c) {
         c.baseline = "old.json";
         c.target = "new.json";
         c.format = ReportFormat::Json;
         c.regression_threshold = 2.5;
       })}},
      {{"cost", "a.json", "b.json", "c.json"}, {with<C::Cost>([](auto& c) {
         c.files = {"a.json", "b.json", "c.json"};
       })}},
      {{"cost", "a.json", "--input-cost", "0.003", "--runs", "4294967295", "--provider",
        "google-gemini-1-5-flash", "--output-cost", "0.01", "-f", "json"},
       {with<C::Cost>([](auto& c) {
         c.files = {"a.json"};
         // The largest unsigned 32-bit value.
         c.runs = 4294967295u;
         c.input_cost = 0.003;
         c.output_cost = 0.01;
         // A preset and explicit prices may be given together; the parser records them side by
         // side and does not choose between them.
         c.provider = ProviderPreset::GoogleGemini15Flash;
         c.format = ReportFormat::Json;
       })}},
      {{"cost", "a.json", "--runs", "0"}, {with<C::Cost>([](auto& c) {
         c.files = {"a.json"};
         // Zero is accepted while parsing and must not turn into the default of 50000.
         c.runs = 0;
       })}},
  });
}

TEST(ParseTest, SimulateApplyBench) {
  // Builds the records for the list cases: first the steps to remove, then those to merge, either
  // of them possibly empty.
  auto simulate = [](std::vector<std::uint32_t> remove, std::vector<std::uint32_t> merge) {
    return with<C::Simulate>([&](auto& c) {
      c.file = "t.json";
      c.remove = remove;
      c.merge = merge;
    });
  };
  // The three switches follow in the order all, force, dry_run, so (false, true, false) stands for
  // --force alone. The parser accepts --force without --all and does not set one from the other.
  auto apply = [](std::string fixes, std::string to, bool all, bool force, bool dry_run) {
    return with<C::Apply>([&](auto& c) {
      c.fixes = fixes;
      c.to = to;
      c.all = all;
      c.force = force;
      c.dry_run = dry_run;
    });
  };
  // A list value may be split at commas, repeated, or both: "--remove 3 --remove 8,9" gives the
  // same {3, 8, 9} as "--remove 3,8,9". An option may also stand before the positional, as
  // "--merge=6,7 t.json" shows.
  expect_parses({
      {{"simulate", "t.json"}, {simulate({}, {})}},
      {{"simulate", "t.json", "--remove", "3,8,9"}, {simulate({3, 8, 9}, {})}},
      {{"simulate", "t.json", "--remove", "3", "--remove", "8,9"}, {simulate({3, 8, 9}, {})}},
      {{"simulate", "t.json", "--remove", "9,3,3", "--merge", "6,7,8", "-f", "json"},
       {with<C::Simulate>([](auto& c) {
         c.file = "t.json";
         // Kept exactly as typed: the list is neither sorted nor freed of its duplicate 3.
         c.remove = {9, 3, 3};
         c.merge = {6, 7, 8};
         c.format = ReportFormat::Json;
       })}},
      {{"simulate", "--merge=6,7", "t.json"}, {simulate({}, {6, 7})}},
      {{"simulate", "t.json", "--remove", "4294967295"}, {simulate({4294967295u}, {})}},
      {{"apply", "fixes.json", "--to", "prompt.txt"},
       {apply("fixes.json", "prompt.txt", false, false, false)}},
      {{"apply", "fixes.json", "--to", "prompt.txt", "--force"},
       {apply("fixes.json", "prompt.txt", false, true, false)}},
      {{"apply", "--all", "--dry-run", "--to=p.txt", "f.json"},
       {apply("f.json", "p.txt", true, false, true)}},
      {{"bench", "--before", "a.json", "--after", "b.json"}, {with<C::Bench>([](auto& c) {
         c.before = "a.json";
         c.after = "b.json";
       })}},
      {{"bench", "--after", "b.json", "--before", "a.json", "--fixes", "f.json", "-f", "json"},
       {with<C::Bench>([](auto& c) {
         // The options are given the other way round here; each value goes by its option's name,
         // so before is still a.json.
         c.before = "a.json";
         c.after = "b.json";
         c.fixes = "f.json";
         c.format = ReportFormat::Json;
       })}},
  });
}

TEST(ParseTest, OptimizeReplayExportKeygenServe) {
  expect_parses({
      {{"optimize"}, {C::Optimize{}}},
      {{"optimize", "t.json", "--trace", "u.json", "--budget-ratio", "5", "--out", "p.json",
        "--system-prompt", "s.txt", "--output", "o.txt", "--iterations", "255", "--target-tas",
        "150", "-f", "json"},
       {with<C::Optimize>([](auto& c) {
         // The positional file and --trace fill separate fields, and the parser keeps both when
         // both are given.
         c.file = "t.json";
         c.trace = "u.json";
         // No upper limit of 1 is applied to the ratio while parsing; the same goes for the target
         // of 150 below.
         c.budget_ratio = 5.0;
         c.out = "p.json";
         c.system_prompt = "s.txt";
         c.output = "o.txt";
         // The top of the unsigned 8-bit range; the next case covers zero, the bottom.
         c.iterations = 255;
         c.target_tas = 150.0;
         c.format = OutputFormat::Json;
       })}},
      {{"optimize", "--iterations", "0"}, {with<C::Optimize>([](auto& c) { c.iterations = 0; })}},
      {{"replay", "--trace", "t.json", "--policy", "p.json"}, {with<C::Replay>([](auto& c) {
         // Both paths are named options, so the following case can give them in the opposite order
         // and get the same fields.
         c.trace = "t.json";
         c.policy = "p.json";
       })}},
      {{"replay", "--policy", "p.json", "--trace", "t.json", "--format", "json"},
       {with<C::Replay>([](auto& c) {
         c.trace = "t.json";
         c.policy = "p.json";
         c.format = OutputFormat::Json;
       })}},
      {{"export", "t.json"}, {with<C::Export>([](auto& c) { c.file = "t.json"; })}},
      {{"export", "t.json", "--otel", "http://x:4318", "--webhook", "https://h", "--print", "-f",
        "json", "--bundle", "b.zip"},
       {with<C::Export>([](auto& c) {
         c.file = "t.json";
         // Kept as the text given; a host of a single letter is enough for the parser.
         c.otel = "http://x:4318";
         c.webhook = "https://h";
         c.print = true;
         c.format = OutputFormat::Json;
         c.bundle = "b.zip";
       })}},
      {{"keygen"}, {C::Keygen{}}},
      {{"serve"}, {C::Serve{}}},
      {{"serve", "--port", "65535", "--bind", "0.0.0.0", "--db", ":mem:"},
       {with<C::Serve>([](auto& c) {
         // The largest port number. The case after this one shows that 0 is accepted as well and
         // is not replaced by the default 8080.
         c.port = 65535;
         c.bind = "0.0.0.0";
         c.db = ":mem:";
       })}},
      {{"serve", "--port", "0"}, {with<C::Serve>([](auto& c) { c.port = 0; })}},
  });
}

TEST(ParseTest, ClaudeGroup) {
  using CC = ClaudeCommand;
  // Wraps a subcommand's record in the three layers that the parser produces, so a comparison
  // covers the choice of group and subcommand as well as the fields.
  auto claude = [](auto v) { return CliCommand{C::Claude{CC{std::move(v)}}}; };
  // The hook events are one group further down and need two more layers inside claude's.
  auto hook = [&](auto v) { return claude(CC::Hook{ClaudeHookCommand{std::move(v)}}); };
  // The bare forms of install, uninstall and session-end are compared with default records, then
  // the same commands with options that change single fields.
  expect_parses({
      {{"claude", "install"}, claude(CC::Install{})},
      {{"claude", "install", "--scope", "user", "--mode", "passive", "--with-skill"},
       claude(with<CC::Install>([](auto& c) {
         // The default scope is Local, so User shows that the option was read.
         c.scope = ClaudeSettingsScope::User;
         c.mode = CoachMode::Passive;
         c.with_skill = true;
       }))},
      {{"claude", "uninstall"}, claude(CC::Uninstall{})},
      {{"claude", "uninstall", "--scope", "project", "--with-skill"},
       claude(with<CC::Uninstall>([](auto& c) {
         c.scope = ClaudeSettingsScope::Project;
         c.with_skill = true;
       }))},
      {{"claude", "convert", "t.jsonl"},
       claude(with<CC::Convert>([](auto& c) { c.transcript = "t.jsonl"; }))},
      {{"claude", "convert", "t.jsonl", "--out", "trace.json"},
       claude(with<CC::Convert>([](auto& c) {
         // The transcript is positional and out is a named option; without --out, as in the case
         // before, the field keeps its default.
         c.transcript = "t.jsonl";
         c.out = "trace.json";
       }))},
      {{"claude", "hook", "session-end"}, hook(ClaudeHookCommand::SessionEnd{})},
      {{"claude", "hook", "session-end", "--mode", "passive"},
       hook(with<ClaudeHookCommand::SessionEnd>([](auto& c) { c.mode = CoachMode::Passive; }))},
      {{"claude", "hook", "session-start"}, hook(ClaudeHookCommand::SessionStart{})},
  });
}

TEST(ParseTest, AgentGroup) {
  // The agent counterpart of the claude wrapper: the record, its group, then the whole command.
  auto agent = [](auto v) { return CliCommand{C::Agent{A{std::move(v)}}}; };
  // The expected record for "agent run", whose arguments are passed on as a list of words. An
  // empty list is a valid record here.
  auto run = [&](std::vector<std::string> command) {
    return agent(with<A::Run>([&](auto& c) { c.command = command; }));
  };
  // The run cases fix where the parser stops reading options. A leading "--" is dropped, so "run
  // --" equals "run". From the first word on, everything belongs to the command, including
  // "--help", "-h" and a later "--", and an unknown "--flag" in first place starts the command as
  // well. The bytes 0xff 0xfe are not valid UTF-8 and must come through unchanged.
  expect_parses({
      {{"agent", "doctor"}, agent(A::Doctor{})},
      {{"agent", "doctor", "--format", "json"},
       agent(with<A::Doctor>([](auto& c) { c.format = TextJson::Json; }))},
      {{"agent", "install"}, agent(A::Install{})},
      {{"agent", "install", "--host", "codex", "--scope", "user", "--mode", "enforce", "--dry-run",
        "--format", "json"},
       agent(with<A::Install>([](auto& c) {
         // Takes all five options with values other than the defaults that a bare install gives,
         // so none of them can be ignored unnoticed.
         c.host = AgentHost::Codex;
         c.scope = AgentScope::User;
         c.mode = AgentMode::Enforce;
         c.dry_run = true;
         c.format = TextJson::Json;
       }))},
      {{"agent", "status"}, agent(A::Status{})},
      {{"agent", "status", "--host", "gemini", "--scope", "image"},
       agent(with<A::Status>([](auto& c) {
         c.host = AgentHost::Gemini;
         c.scope = AgentScope::Image;
       }))},
      {{"agent", "uninstall"}, agent(A::Uninstall{})},
      {{"agent", "uninstall", "--dry-run", "--host", "claude"},
       agent(with<A::Uninstall>([](auto& c) {
         // Uninstall shares the host and dry-run options with install; the order in which they are
         // given makes no difference to the record.
         c.host = AgentHost::Claude;
         c.dry_run = true;
       }))},
      {{"agent", "run"}, run({})},
      {{"agent", "run", "--"}, run({})},
      {{"agent", "run", "tool"}, run({"tool"})},
      {{"agent", "run", "--", "tool", "--flag", "value"}, run({"tool", "--flag", "value"})},
      {{"agent", "run", "tool", "--flag"}, run({"tool", "--flag"})},
      {{"agent", "run", "tool", "--help", "-h", "--", "x"},
       run({"tool", "--help", "-h", "--", "x"})},
      {{"agent", "run", "--flag", "x"}, run({"--flag", "x"})},
      {{"agent", "run", "\xff\xfe raw"}, run({"\xff\xfe raw"})},
      {{"agent", "hook", "--event", "stop"},
       agent(with<A::Hook>([](auto& c) { c.event = HookEvent::Stop; }))},
      {{"agent", "hook", "--host", "codex", "--event", "pre-compress"},
       agent(with<A::Hook>([](auto& c) {
         // Without --host, as in the case before, the host stays Generic.
         c.host = AgentHost::Codex;
         c.event = HookEvent::PreCompress;
       }))},
      {{"agent", "verify-receipt", "r.json"},
       agent(with<A::VerifyReceipt>([](auto& c) { c.receipt = "r.json"; }))},
      {{"agent", "verify-receipt", "r.json", "--verify-key", "not hex at all", "--format", "json"},
       agent(with<A::VerifyReceipt>([](auto& c) {
         c.receipt = "r.json";
         // Taken as plain text: the parser does not check that a key is hexadecimal, so that is
         // left to whatever uses the field.
         c.verify_key = "not hex at all";
         c.format = TextJson::Json;
       }))},
  });
}

// A record built by hand starts from the declared default texts, read as the
// parser reads them, so it equals what an empty command line gives.
TEST(ParseTest, RecordsStartFromDeclaredDefaults) {
  // Names the default values outright. The comparison further down would still pass if a default
  // changed, because both of its sides would change together.
  const C::Serve serve;
  EXPECT_EQ(serve.port, 8080);
  EXPECT_EQ(serve.bind, "127.0.0.1");
  // Empty means that the option was not given, which differs from an empty string.
  EXPECT_EQ(serve.db, std::nullopt);
  const C::Audit audit;
  EXPECT_EQ(audit.format, ReportFormat::Text);
  EXPECT_EQ(audit.cost_per_million, 3.0);
  // The one switch here that is on by default, which is why its option takes a value and can be
  // given as "--store=false".
  EXPECT_TRUE(audit.store);
  EXPECT_FALSE(audit.hermetic);
  EXPECT_EQ(audit.threshold, std::nullopt);
  EXPECT_EQ(audit.min_steps, 5u);
  EXPECT_EQ(C::Optimize{}.budget_ratio, 0.4);
  EXPECT_EQ(C::Optimize{}.iterations, 3);
  EXPECT_EQ(C::Cost{}.runs, 50000u);
  EXPECT_EQ(C::Cost{}.provider, ProviderPreset::AnthropicClaude35Sonnet);
  // The same option has a different default in the two commands: Auto for install, Generic for
  // hook.
  EXPECT_EQ(A::Install{}.host, AgentHost::Auto);
  EXPECT_EQ(A::Hook{}.host, AgentHost::Generic);
  EXPECT_EQ(ClaudeCommand::Install{}.scope, ClaudeSettingsScope::Local);

  // Paired by index with by_hand below, so a new entry needs its partner at the same place in both
  // arrays; the loop takes its bound from this one alone.
  const std::vector<std::string> empty_lines[] = {{"audit"},
                                                  {"import"},
                                                  {"list"},
                                                  {"optimize"},
                                                  {"serve"},
                                                  {"agent", "doctor"},
                                                  {"agent", "install"},
                                                  {"agent", "status"},
                                                  {"agent", "uninstall"},
                                                  {"claude", "install"},
                                                  {"claude", "uninstall"},
                                                  {"claude", "hook", "session-end"}};
  // Built without the parser and without edits. The last record names no event: a
  // default-constructed ClaudeHookCommand must equal session-end with its default mode, so this
  // entry also depends on which event that type starts with.
  const CliCommand by_hand[] = {
      {C::Audit{}},
      {C::ImportTrace{}},
      {C::List{}},
      {C::Optimize{}},
      {C::Serve{}},
      {C::Agent{A{A::Doctor{}}}},
      {C::Agent{A{A::Install{}}}},
      {C::Agent{A{A::Status{}}}},
      {C::Agent{A{A::Uninstall{}}}},
      {C::Claude{ClaudeCommand{ClaudeCommand::Install{}}}},
      {C::Claude{ClaudeCommand{ClaudeCommand::Uninstall{}}}},
      {C::Claude{ClaudeCommand{ClaudeCommand::Hook{ClaudeHookCommand{}}}}}};
  for (std::size_t i = 0; i < std::size(empty_lines); ++i) {
    // A failed parse ends the whole test at this point, unlike in expect_parses, where the rest of
    // the test continues.
    auto cli = parse(empty_lines[i]);
    ASSERT_TRUE(cli.has_value()) << parse_joined(empty_lines[i]);
    EXPECT_TRUE(cli->command == by_hand[i]) << parse_joined(empty_lines[i]);
  }
}

// The records are read from matches that the parser never hands over
// without a known subcommand; such matches are still reported as usage
// errors against the definition.
TEST(ParseTest, ReadingMatchesWithoutSubcommand) {
  // No subcommand is set, the state that a successful parse does not produce.
  ArgMatches none;
  // Called directly, since going through the command line would stop at the parser's own checks
  // first.
  auto missing = read_cli_command(none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "a subcommand is required but one was not provided");

  ArgMatches unknown;
  // The name is not in the definition, so the reader must report it instead of picking some
  // command.
  unknown.set_subcommand("frobnicate", ArgMatches{});
  auto bad = read_cli_command(unknown);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "the subcommand 'frobnicate' wasn't recognized");

  // Below the top level the error names the path down to the group.
  ArgMatches agent;
  // The group is known but its own matches are empty, so the gap is one level down.
  agent.set_subcommand("agent", ArgMatches{});
  auto no_sub = read_cli_command(agent);
  ASSERT_FALSE(no_sub.has_value());
  // Compared in rendered form because the message alone is the same as in the top-level case; the
  // difference shows in the usage line, which must read "kestrelfin agent <COMMAND>".
  EXPECT_EQ(render_usage_error(Cli::definition(), no_sub.error()),
            "error: a subcommand is required but one was not provided\n\n"
            "Usage: kestrelfin agent <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace kf::cli
