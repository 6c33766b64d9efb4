/*
 * Declares the command tree as data, from which the parser's table, the help and the record
 * defaults are derived. Each CommandTraits specialization gives a record type its name and help
 * texts, and where needed its arguments, bound to fields by member pointers, or the member that
 * holds its subcommands. command_spec turns the tree into the constant table that parsing reads,
 * and read_command then fills a CliCommand from the matches. The specializations must come before
 * the table and the constructors that use them.
 */
#include "cli/args/cli_definition.h"

#include <tuple>

#include "cli/args/arg_record.h"
#include "core/analysis/analyzer.h"

namespace kf::cli {
namespace {

// Shared by optimize and replay, whose format fields are OutputFormat, so "markdown" has to stay
// one of that type's value texts. Designated initializers must follow the member order of ArgSpec;
// one out of order does not compile.
constexpr ArgSpec kFormatMarkdown = {.short_name = 'f',
                                     .long_name = "format",
                                     .value_name = "FORMAT",
                                     .default_text = "markdown",
                                     .help = "Output format"};

// --format of the plain-text reports.
constexpr ArgSpec kFormatText = {
    .short_name = 'f',
    .long_name = "format",
    .value_name = "FORMAT",
    .default_text = "text",
    .help = "Output format (markdown: the text in a fenced code block)"};

// --format of the agent group: no short name.
constexpr ArgSpec kAgentFormat = {
    .long_name = "format", .value_name = "FORMAT", .default_text = "text", .help = "Output format"};

// Shared by agent install and uninstall. A flag takes no value, so it has neither a value name nor
// a default text, and leaving it out means false.
constexpr ArgSpec kDryRun = {.long_name = "dry-run",
                             .help = "Preview every change without writing files"};

// One spec for install, status and uninstall of the agent group, so that the three agree on the
// default. If they differed, a plain `agent install` followed by a plain `agent status` would
// address two different scopes.
constexpr ArgSpec kAgentScope = {.long_name = "scope",
                                 .value_name = "SCOPE",
                                 .default_text = "project",
                                 .help = "Configuration scope"};

// The default and the help are parameters because "auto" means something different to each command
// that offers it, and the hook command defaults to "generic". The spec keeps views, not copies, so
// pass string literals or other text with static storage.
constexpr ArgSpec agent_host(std::string_view default_text, std::string_view help) {
  return {.long_name = "host", .value_name = "HOST", .default_text = default_text, .help = help};
}

// Separate from kAgentScope: the field type is ClaudeSettingsScope and the default is "local", not
// "project". Install and uninstall share it, so that without --scope both work on the same
// settings.
constexpr ArgSpec kClaudeScope = {.long_name = "scope",
                                  .value_name = "SCOPE",
                                  .default_text = "local",
                                  .help =
                                      "Settings scope to modify. Defaults to per-project local "
                                      "settings"};

// Serves the two CoachMode fields, in claude install and in session-end, which keeps their option
// name and default equal. The agent group's --mode fills an AgentMode and is declared on its own.
constexpr ArgSpec coach_mode(std::string_view help) {
  return {.long_name = "mode", .value_name = "MODE", .default_text = "coach", .help = help};
}

// Off unless given, on both sides: after `claude install --with-skill`, a plain `claude uninstall`
// does not ask for the skill to be removed.
constexpr ArgSpec with_skill(std::string_view help) {
  return {.long_name = "with-skill", .help = help};
}

// A comma-separated list of step ids, the option repeatable.
constexpr ArgSpec step_ids(std::string_view name, std::string_view value_name,
                           std::string_view help) {
  // The delimiter makes read_arg_values cut the text: "3,8,9" becomes three values. A blank after
  // a comma stays in the next piece, so "3, 8" fails on " 8", and "3,,8" fails on the empty piece
  // in the middle.
  return {.long_name = name, .value_name = value_name, .delimiter = ',', .help = help};
}

}  // namespace

// ---------------------------------------------------------------------------
// audit, import

template <>
struct CommandTraits<CliCommand::Audit> {
  using R = CliCommand::Audit;
  // The word typed on the command line, independent of the record's type name; ImportTrace, for
  // one, is typed as "import".
  static constexpr std::string_view name = "audit";
  static constexpr std::string_view about = "Audit a trace file and produce an efficiency report";
  // --help shows this text in place of `about`, not after it, so it opens by repeating that
  // sentence. The exit codes described here are prose for the reader; nothing in the table
  // enforces them.
  static constexpr std::string_view long_about =
      "Audit a trace file and produce an efficiency report.\n\nGate semantics: without "
      "--threshold a low score is reported but still exits 0; --threshold N exits 1 when TAS "
      "< N (batch mode gates the mean TAS). A bad/unparseable trace exits 2, keeping "
      "\"inefficient\" distinct from \"broken input\".";
  // The short names -f and -F differ in case alone and select different formats. threshold and
  // weights have no default text and are optional fields, so the command can tell "not given" from
  // a value such as 0. store is an option with a value although its field is a bool, because a
  // flag could not switch off something that is on by default; the accepted texts are exactly
  // "true" and "false". The lower bound of 2 on min_steps is not part of its spec, so the record
  // holds the number as typed.
  static constexpr auto args = std::tuple{
      positional(&R::files,
                 {.value_name = "FILE",
                  .help = "Trace file(s) or directories (JSON). A directory or multiple files "
                          "switches to batch mode: every trace is audited hermetically and one "
                          "aggregate fleet report is produced"}),
      option(&R::format, kFormatText),
      option(&R::threshold,
             {.short_name = 't',
              .long_name = "threshold",
              .value_name = "THRESHOLD",
              .help = "Minimum TAS score to pass (CI/CD gating). Returns exit code 1 if below"}),
      option(&R::trace_format, {.short_name = 'F',
                                .long_name = "trace-format",
                                .value_name = "TRACE_FORMAT",
                                .default_text = "auto",
                                .help = "Trace format. Auto-detects if not specified"}),
      option(&R::cost_per_million,
             {.long_name = "cost-per-million",
              .value_name = "COST_PER_MILLION",
              .default_text = kDefaultCostPerMillionText,
              .help = "Cost per million tokens in USD (for savings estimates)"}),
      option(&R::store, {.long_name = "store",
                         .value_name = "BOOL",
                         .default_text = "true",
                         .help = "Save trace and report to the store for historical "
                                 "benchmarking. Pass `--store false` to disable"}),
      flag(&R::hermetic,
           {.long_name = "hermetic",
            .help = "Hermetic mode: read nothing from and write nothing to the local store, "
                    "making the score a pure function of (trace, config, version). Recorded in "
                    "the report's run manifest - required for exact third-party "
                    "re-verification with `kestrelfin verify`"}),
      flag(&R::enhanced,
           {.long_name = "enhanced",
            .help = "Enable enhanced semantic analysis using configured LLM embeddings. "
                    "Significantly improves SRR and ISR accuracy by replacing bag-of-words with "
                    "dense sentence embeddings. Supports OpenAI, Anthropic (chat-only, falls back "
                    "to BoW for embeddings), and OpenAI-compatible endpoints via KESTRELFIN_LLM_* "
                    "/ OPENAI_API_KEY / ANTHROPIC_API_KEY env vars"}),
      option(&R::weights,
             {.long_name = "weights",
              .value_name = "FILE",
              .help = "Path to a calibrated weights JSON file (as produced by the calibration "
                      "tool, `calibration/calibrate`). Falls back to the KESTRELFIN_WEIGHTS env "
                      "var, then the built-in default weights"}),
      option(&R::min_steps,
             {.long_name = "min-steps",
              .value_name = "N",
              .default_text = "5",
              .help = "Minimum trace steps required to audit (clamped to >= 2). The default keeps "
                      "the statistically conservative floor; lower it to audit short real-world "
                      "trajectories (most ReAct task runs finish in 3-4 steps). Pair-based "
                      "metrics carry less evidence on very short traces - interpret scores "
                      "accordingly"}),
  };
};

// Declared next to audit here although it is the fourth alternative in CliCommand's variant. The
// variant sets the order of the help, so these specializations may be grouped freely.
template <>
struct CommandTraits<CliCommand::ImportTrace> {
  using R = CliCommand::ImportTrace;
  static constexpr std::string_view name = "import";
  static constexpr std::string_view about =
      "Normalize external trace exports into KestrelFin traces, optionally auditing them";
  // The option is typed --from but fills source_format, which has the same type as audit's
  // trace_format. The spec of `out` does not depend on the number of inputs: whether the path
  // means a file or a directory is left to the command.
  static constexpr auto args = std::tuple{
      positional(&R::inputs,
                 {.value_name = "INPUT", .help = "Trace export file(s) or directories"}),
      option(&R::source_format, {.long_name = "from",
                                 .value_name = "SOURCE_FORMAT",
                                 .default_text = "auto",
                                 .help = "Source format. Auto-detects if not specified"}),
      option(&R::out,
             {.long_name = "out",
              .value_name = "PATH",
              .help = "Output file for a single input, or output directory for multiple inputs"}),
      flag(&R::audit,
           {.long_name = "audit",
            .help = "Run a hermetic audit and emit report/fixes/coach artifacts next to the "
                    "trace"}),
  };
};

// ---------------------------------------------------------------------------
// agent

template <>
struct CommandTraits<AgentCommand::Doctor> {
  using R = AgentCommand::Doctor;
  static constexpr std::string_view name = "doctor";
  static constexpr std::string_view about =
      "Inspect host availability, policy, and the current installation";
  // Reuses the agent group's format spec, which has no short name, so -f is not offered here as it
  // is in audit.
  static constexpr auto args = std::tuple{option(&R::format, kAgentFormat)};
};

// For this command "auto" stands for one host, the first detected, whereas status and uninstall
// apply it to all that are recorded in the scope.
template <>
struct CommandTraits<AgentCommand::Install> {
  using R = AgentCommand::Install;
  static constexpr std::string_view name = "install";
  static constexpr std::string_view about =
      "Explicitly install KestrelFin integration for an agent host";
  // mode has its own spec because the field is an AgentMode. Its option name and default match
  // those of coach_mode, but a change to one does not reach the other.
  static constexpr auto args = std::tuple{
      option(&R::host,
             agent_host("auto",
                        "Host to configure. `auto` selects the first detected supported host")),
      option(&R::scope, kAgentScope),
      option(&R::mode,
             {.long_name = "mode",
              .value_name = "MODE",
              .default_text = "coach",
              .help = "Capture/advice policy. No mode automatically edits project files"}),
      flag(&R::dry_run, kDryRun),
      option(&R::format, kAgentFormat),
  };
};

// Takes the same scope spec as install, so with no options it looks where a plain install wrote.
// There is no dry_run field, as the command reports and changes nothing by its description.
template <>
struct CommandTraits<AgentCommand::Status> {
  using R = AgentCommand::Status;
  static constexpr std::string_view name = "status";
  static constexpr std::string_view about =
      "Report whether the recorded integration is still healthy";
  static constexpr auto args = std::tuple{
      option(&R::host,
             agent_host("auto", "Filter by host. `auto` reports every installation in the scope")),
      option(&R::scope, kAgentScope),
      option(&R::format, kAgentFormat),
  };
};

// The defaults reach wide: with no options the record says host "auto" and scope "project", which
// the help defines as removing all recorded hosts in that scope. --dry-run shows the same
// selection without writing.
template <>
struct CommandTraits<AgentCommand::Uninstall> {
  using R = AgentCommand::Uninstall;
  static constexpr std::string_view name = "uninstall";
  static constexpr std::string_view about = "Remove only KestrelFin-owned content for a host";
  static constexpr auto args = std::tuple{
      option(&R::host,
             agent_host("auto", "Host to remove. `auto` removes all recorded hosts in the scope")),
      option(&R::scope, kAgentScope),
      flag(&R::dry_run, kDryRun),
      option(&R::format, kAgentFormat),
  };
};

template <>
struct CommandTraits<AgentCommand::Run> {
  using R = AgentCommand::Run;
  static constexpr std::string_view name = "run";
  static constexpr std::string_view about =
      "Run a child agent while propagating run, parent, policy, and W3C context";
  // Raw keeps the child's words byte for byte, with no UTF-8 check, so they can be passed on
  // unchanged. Because the positional is trailing, options after the first word belong to the
  // child: `agent run tool --format json` gives the command "tool", "--format", "json". The
  // argument is not marked required, so code that uses the record has to be ready for an empty
  // list.
  static constexpr auto args = std::tuple{
      positional(&R::command,
                 {.value_name = "COMMAND",
                  .kind = ValueKind::Raw,
                  .trailing = true,
                  .help = "Command and arguments. Put `--` before commands with flags"}),
  };
};

template <>
struct CommandTraits<AgentCommand::Hook> {
  using R = AgentCommand::Hook;
  static constexpr std::string_view name = "hook";
  static constexpr std::string_view about =
      "Record a host lifecycle event. Intended for trusted host hook configs";
  // The event has no default and is required, since no event could be assumed for a hook. Its
  // value list is named explicitly, and read_choice reports a match as an index into that list, so
  // reordering kHookEventTexts changes the number that a given text yields. The host falls back to
  // "generic", not "auto".
  static constexpr auto args = std::tuple{
      option(&R::host, agent_host("generic", "Host whose hook protocol invoked the command")),
      option(&R::event, {.long_name = "event",
                         .value_name = "EVENT",
                         .choices = hosts::kHookEventTexts,
                         .required = true,
                         .help = "Host lifecycle event being recorded"}),
  };
};

template <>
struct CommandTraits<AgentCommand::VerifyReceipt> {
  using R = AgentCommand::VerifyReceipt;
  static constexpr std::string_view name = "verify-receipt";
  static constexpr std::string_view about =
      "Verify an offline run receipt and any sibling artifacts that are present";
  // The key is Text and so must be valid UTF-8, while the receipt path keeps the default kind. The
  // environment fallback is not a default text here: an absent option leaves verify_key empty, and
  // that is how the command can tell it has to look further.
  static constexpr auto args = std::tuple{
      positional(&R::receipt,
                 {.value_name = "RECEIPT", .required = true, .help = "Path to `run-receipt.json`"}),
      option(&R::verify_key,
             {.long_name = "verify-key",
              .value_name = "VERIFY_KEY",
              .kind = ValueKind::Text,
              .help = "Expected Ed25519 public key. Defaults to KESTRELFIN_VERIFY_KEY"}),
      option(&R::format, kAgentFormat),
  };
};

// A command that only leads to subcommands: the record has one field, the AgentCommand chosen
// below it, and no arguments of its own.
template <>
struct CommandTraits<CliCommand::Agent> {
  static constexpr std::string_view name = "agent";
  static constexpr std::string_view about =
      "Configure KestrelFin for agent hosts and run child agents with trace context";
  // Points at the member whose variant lists the subcommands. A new agent subcommand needs an
  // alternative in AgentCommand's variant and a CommandTraits specialization ahead of kCli; this
  // line stays as it is.
  static constexpr auto group = &CliCommand::Agent::command;
};

// ---------------------------------------------------------------------------
// claude

template <>
struct CommandTraits<ClaudeCommand::Install> {
  using R = ClaudeCommand::Install;
  static constexpr std::string_view name = "install";
  static constexpr std::string_view about =
      "Install the Claude Code SessionEnd + SessionStart KestrelFin hooks";
  // --mode is declared for this command and for session-end alike, so the mode chosen at
  // installation can be expressed on the hook's own command line.
  static constexpr auto args = std::tuple{
      option(&R::scope, kClaudeScope),
      option(&R::mode,
             coach_mode("Hook behavior. Coach mode still never auto-edits prompts/settings")),
      flag(&R::with_skill,
           with_skill("Also install the packaged `kestrelfin` skill into the same scope")),
  };
};

template <>
struct CommandTraits<ClaudeCommand::Uninstall> {
  using R = ClaudeCommand::Uninstall;
  static constexpr std::string_view name = "uninstall";
  static constexpr std::string_view about = "Remove the KestrelFin Claude Code hooks from settings";
  // Has no --mode, unlike install: the record carries nothing but the scope and the skill choice.
  // To undo an install made with another scope or with the skill, the same options must be given
  // again.
  static constexpr auto args = std::tuple{
      option(&R::scope, kClaudeScope),
      flag(&R::with_skill,
           with_skill("Also remove the packaged `kestrelfin` skill from the same scope")),
  };
};

template <>
struct CommandTraits<ClaudeCommand::Convert> {
  using R = ClaudeCommand::Convert;
  static constexpr std::string_view name = "convert";
  static constexpr std::string_view about =
      "Convert a Claude Code transcript JSONL into a KestrelFin trace";
  // `out` is optional and has no default text, so an absent option stays distinct from any path
  // and can stand for standard output.
  static constexpr auto args = std::tuple{
      positional(&R::transcript, {.value_name = "TRANSCRIPT",
                                  .required = true,
                                  .help = "Claude Code transcript JSONL path"}),
      option(&R::out, {.long_name = "out",
                       .value_name = "FILE",
                       .help = "Output trace JSON path. Prints to stdout if omitted"}),
  };
};

template <>
struct CommandTraits<ClaudeHookCommand::SessionEnd> {
  using R = ClaudeHookCommand::SessionEnd;
  static constexpr std::string_view name = "session-end";
  static constexpr std::string_view about = "Handle a Claude Code SessionEnd hook event from stdin";
  // The transcript is not an argument, since the event arrives on standard input. The mode is the
  // one thing the command line decides.
  static constexpr auto args = std::tuple{
      option(&R::mode,
             coach_mode("Hook behavior. Both modes write audit artifacts and apply nothing")),
  };
};

// Takes no arguments, so it declares no `args`, and its record has no fields and no declared
// constructor. Giving it an option later means adding all of these: the field, the tuple and a
// constructor that calls set_declared_defaults.
template <>
struct CommandTraits<ClaudeHookCommand::SessionStart> {
  static constexpr std::string_view name = "session-start";
  static constexpr std::string_view about =
      "Handle a Claude Code SessionStart hook event from stdin";
  static constexpr std::string_view long_about =
      "Handle a Claude Code SessionStart hook event from stdin.\n\nReads the SessionStart "
      "payload on stdin and, when the previous audited session is fresh and actionable, "
      "prints a compact coach advisory to STDOUT (Claude Code injects plain stdout into the "
      "new session's context).";
};

template <>
struct CommandTraits<ClaudeCommand::Hook> {
  static constexpr std::string_view name = "hook";
  static constexpr std::string_view about = "Hook entrypoints called by Claude Code";
  // Adds a third level. `claude hook session-end` ends up as a Claude record holding a Hook, which
  // in turn holds a SessionEnd.
  static constexpr auto group = &ClaudeCommand::Hook::command;
};

template <>
struct CommandTraits<CliCommand::Claude> {
  static constexpr std::string_view name = "claude";
  static constexpr std::string_view about =
      "Install and run the Claude Code KestrelFin coach hooks";
  // The agent and claude groups reuse words such as "install" and "hook". They do not clash,
  // because each word belongs to a different record type under a different parent.
  static constexpr auto group = &CliCommand::Claude::command;
};

// ---------------------------------------------------------------------------
// verify, list, compare, cost

template <>
struct CommandTraits<CliCommand::Verify> {
  using R = CliCommand::Verify;
  static constexpr std::string_view name = "verify";
  static constexpr std::string_view about =
      "Verify a historical report against its trace and run manifest";
  // Describes two kinds of failure that scripts need to keep apart: 1 for a report that does not
  // hold, 2 for a check that could not be made.
  static constexpr std::string_view long_about =
      "Verify a historical report against its trace and run manifest.\n\nChecks the trace "
      "file hash against the manifest, and - for hermetic bag-of-words runs - re-scores the "
      "trace with the manifest's exact configuration and compares every metric. Exit 0 = "
      "verified.\n\nFor evidence bundles (zip files produced by `export --bundle`), the trace "
      "argument is optional - the bundle contains the trace internally.\n\nGate semantics: "
      "exit 0 = verified; exit 1 = tamper/mismatch (signature invalid, trace-hash mismatch, "
      "or re-score divergence); exit 2 = error.";
  // Positionals are filled in the order of the tuple, so the report must stay ahead of the trace.
  // The trace is optional because an evidence bundle contains its own; the table does not look at
  // the report's type, so it cannot demand a trace for a plain JSON report. The format is declared
  // separately from kFormatText because the field is a TextJson and the help differs.
  static constexpr auto args = std::tuple{
      positional(&R::report,
                 {.value_name = "REPORT",
                  .required = true,
                  .help = "The report JSON produced by `audit --format json`, or an evidence "
                          "bundle zip produced by `export --bundle`"}),
      positional(&R::trace,
                 {.value_name = "TRACE",
                  .help = "The original trace file the report claims to describe. Not required "
                          "when REPORT is an evidence bundle (.zip)"}),
      option(&R::format,
             {.short_name = 'f',
              .long_name = "format",
              .value_name = "FORMAT",
              .default_text = "text",
              .help = "Output format. `text` (default) prints the human-readable audit trail "
                      "byte-for-byte; `json` prints a single machine-readable verdict object. "
                      "Exit codes are identical in both modes"}),
  };
};

template <>
struct CommandTraits<CliCommand::List> {
  using R = CliCommand::List;
  static constexpr std::string_view name = "list";
  static constexpr std::string_view about = "List the traces that earlier audits stored";
  // Without -a the agent field stays empty, meaning no filter, which is not the same as an empty
  // name: read_arg_value accepts an empty Text as a value.
  static constexpr auto args = std::tuple{
      option(&R::agent, {.short_name = 'a',
                         .long_name = "agent",
                         .value_name = "AGENT",
                         .kind = ValueKind::Text,
                         .help = "Filter by agent name"}),
      option(&R::format, kFormatText),
  };
};

template <>
struct CommandTraits<CliCommand::Compare> {
  using R = CliCommand::Compare;
  static constexpr std::string_view name = "compare";
  static constexpr std::string_view about =
      "Compare two trace files: TAS delta, per-metric breakdown, regression detection";
  static constexpr std::string_view long_about =
      "Compare two trace files: TAS delta, per-metric breakdown, regression detection.\n\n"
      "Returns exit code 1 if any of the eight compared metrics drops by more than the "
      "regression threshold; a TAS drop alone never fails the command.";
  // The order of the two positionals decides which file is the baseline, so swapping the entries
  // would turn improvements into regressions. The threshold is counted in percentage points, not
  // as a fraction: 10.0 means ten points, and 0.1 would mean a tenth of one.
  static constexpr auto args = std::tuple{
      positional(&R::baseline,
                 {.value_name = "BASELINE", .required = true, .help = "Baseline trace file"}),
      positional(&R::target,
                 {.value_name = "TARGET", .required = true, .help = "Target (newer) trace file"}),
      option(&R::format, kFormatText),
      option(&R::regression_threshold,
             {.long_name = "regression-threshold",
              .value_name = "REGRESSION_THRESHOLD",
              .default_text = "10.0",
              .help = "Drop of one metric, in percentage points, beyond which the command exits "
                      "with code 1 (a TAS drop alone does not)"}),
  };
};

template <>
struct CommandTraits<CliCommand::Cost> {
  using R = CliCommand::Cost;
  static constexpr std::string_view name = "cost";
  static constexpr std::string_view about =
      "Project monthly and annual costs at a given run volume ";
  static constexpr std::string_view long_about =
      "Project monthly and annual costs at a given run volume .\n\nProvide one or more trace "
      "files. Each file contributes one data point.";
  // At least one file is required, unlike in audit. The provider field holds its default even when
  // --provider is not typed, so the record cannot show whether the user chose it. The two cost
  // options are optional for that reason: their presence is what signals an override. The table
  // does not link them, so one can arrive without the other, and the help promises an override
  // only for both.
  static constexpr auto args = std::tuple{
      positional(
          &R::files,
          {.value_name = "FILE", .required = true, .help = "Trace file(s) to project costs for"}),
      option(&R::runs, {.long_name = "runs",
                        .value_name = "RUNS",
                        .default_text = "50000",
                        .help = "Monthly run volume per agent"}),
      option(&R::input_cost, {.long_name = "input-cost",
                              .value_name = "INPUT_COST",
                              .help = "Cost per 1K input tokens in USD. With --output-cost, "
                                      "overrides --provider"}),
      option(&R::output_cost, {.long_name = "output-cost",
                               .value_name = "OUTPUT_COST",
                               .help = "Cost per 1K output tokens in USD. With --input-cost, "
                                       "overrides --provider"}),
      option(&R::provider, {.long_name = "provider",
                            .value_name = "PROVIDER",
                            .default_text = "anthropic-claude-3-5-sonnet",
                            .help = "Provider preset (sets input/output costs automatically)"}),
      option(&R::format, kFormatText),
  };
};

// ---------------------------------------------------------------------------
// simulate, apply, bench

template <>
struct CommandTraits<CliCommand::Simulate> {
  using R = CliCommand::Simulate;
  static constexpr std::string_view name = "simulate";
  static constexpr std::string_view about =
      "Simulate removing or merging steps and project the TAS/token impact";
  // Both lists can be given in one piece or by repetition: `--remove 3,8 --remove 9` collects 3, 8
  // and 9. The help speaks of a pair for --merge, but the count is not part of the spec, so the
  // list arrives with as many ids as were typed. Leaving an option out gives an empty list.
  static constexpr auto args = std::tuple{
      positional(&R::file,
                 {.value_name = "FILE", .required = true, .help = "Trace file to simulate"}),
      option(&R::remove,
             step_ids("remove", "REMOVE", "Comma-separated step IDs to remove (e.g. 3,8,9)")),
      option(&R::merge,
             step_ids("merge", "MERGE", "Comma-separated pair of step IDs to merge (e.g. 6,7)")),
      option(&R::format, kFormatText),
  };
};

template <>
struct CommandTraits<CliCommand::Apply> {
  using R = CliCommand::Apply;
  static constexpr std::string_view name = "apply";
  static constexpr std::string_view about =
      "Apply safe fix patches from an audit JSON onto a target prompt file";
  static constexpr std::string_view long_about =
      "Apply safe fix patches from an audit JSON onto a target prompt file.\n\nBy default "
      "only \"safe\" patches (system_prompt-only, non-functional) are applied: "
      "hedge_reduction, verbosity_reduction, caveman_prompt_insert, reformulation_guard, "
      "goal_anchor. Pass `--all` to apply every fix in the file.\n\nThe input JSON may be "
      "either a raw `[Fix, ...]` array or a full audit report (output of `kestrelfin audit "
      "--format json`).";
  // --to is a required option, not a second positional, so the file to be changed is named
  // explicitly. all and force are independent flags: by the help, --all alone still leaves out
  // fixes classed as dangerous, and the command has to combine the two. dry_run has its own spec
  // because it previews patches to one file.
  static constexpr auto args = std::tuple{
      positional(&R::fixes, {.value_name = "FIXES",
                             .required = true,
                             .help = "Path to fixes JSON (audit report or raw fix array)"}),
      option(&R::to, {.long_name = "to",
                      .value_name = "FILE",
                      .required = true,
                      .help = "Target file to append patches to (e.g. system_prompt.txt)"}),
      flag(&R::all, {.long_name = "all", .help = "Apply every fix type, not just the safe subset"}),
      flag(&R::force,
           {.long_name = "force",
            .help = "Also apply fixes classified `dangerous` (e.g. termination guards that can "
                    "suppress legitimate verification re-runs). Off by default even with --all"}),
      flag(&R::dry_run,
           {.long_name = "dry-run", .help = "Preview the patches without writing to disk"}),
  };
};

template <>
struct CommandTraits<CliCommand::Bench> {
  using R = CliCommand::Bench;
  static constexpr std::string_view name = "bench";
  static constexpr std::string_view about =
      "Benchmark actual savings between a before and after trace";
  static constexpr std::string_view long_about =
      "Benchmark actual savings between a before and after trace.\n\nReports measured token "
      "and TAS deltas and - if the fixes JSON from the baseline audit is supplied - compares "
      "those measured savings against the `estimated_token_savings` of the fixes `apply` "
      "appends by default (the safe ones) so you can validate the recommendation.";
  // Both traces are required options, so their order on the command line does not matter, unlike
  // the positionals of compare. fixes stays empty when not given, and the comparison with the
  // estimates depends on it.
  static constexpr auto args = std::tuple{
      option(&R::before, {.long_name = "before",
                          .value_name = "FILE",
                          .required = true,
                          .help = "Baseline trace captured before fixes were applied"}),
      option(&R::after, {.long_name = "after",
                         .value_name = "FILE",
                         .required = true,
                         .help = "Target trace captured after fixes were applied"}),
      option(&R::fixes,
             {.long_name = "fixes",
              .value_name = "FIXES",
              .help = "Optional fixes JSON from the baseline audit (for estimated-vs-actual)"}),
      option(&R::format, kFormatText),
  };
};

// ---------------------------------------------------------------------------
// optimize, replay, export, keygen, serve

template <>
struct CommandTraits<CliCommand::Optimize> {
  using R = CliCommand::Optimize;
  static constexpr std::string_view name = "optimize";
  static constexpr std::string_view about =
      "Optimize a trace with TRICE, or rewrite a system prompt with the legacy LLM optimizer";
  static constexpr std::string_view long_about =
      "Optimize a trace with TRICE, or rewrite a system prompt with the legacy LLM "
      "optimizer.\n\nAudits the trace, identifies the top waste patterns, then iteratively "
      "asks the configured LLM to produce a tighter system prompt.  After each iteration the "
      "simulator projects the TAS improvement; the loop stops early when the target is met or "
      "the iteration cap is reached.\n\nRequires LLM credentials - see `kestrelfin-semantic` "
      "docs for env vars: OPENAI_API_KEY  /  ANTHROPIC_API_KEY  /  KESTRELFIN_LLM_*";
  // The trace can come as a positional or through --trace, in two separate fields. Neither is
  // required, so a record may have both or none, and the command has to settle which applies.
  // --out and --output are also distinct: the first is for the policy JSON, the second for the
  // rewritten prompt. iterations is a std::uint8_t, so 255 is the highest count that fits.
  // budget_ratio is a fraction, 0.40 being 40 percent of the original tokens, and its spec sets no
  // limits.
  static constexpr auto args = std::tuple{
      positional(&R::file, {.value_name = "TRACE",
                            .help = "Trace file to optimise (legacy positional form)"}),
      option(&R::trace, {.long_name = "trace",
                         .value_name = "TRACE",
                         .help = "Trace file to optimize with TRICE's runtime compressor"}),
      option(&R::budget_ratio,
             {.long_name = "budget-ratio",
              .value_name = "BUDGET_RATIO",
              .default_text = "0.40",
              .help = "Target input-token budget as a fraction of the original trace"}),
      option(&R::out, {.long_name = "out",
                       .value_name = "FILE",
                       .help = "Write the TRICE context policy JSON here"}),
      option(&R::system_prompt,
             {.long_name = "system-prompt",
              .value_name = "FILE",
              .help = "Existing system-prompt file to rewrite. If omitted a prompt is generated "
                      "from scratch based on the trace's detected issues"}),
      option(&R::output, {.long_name = "output",
                          .value_name = "FILE",
                          .help = "Write the optimised prompt to this file (stdout if omitted)"}),
      option(&R::iterations, {.long_name = "iterations",
                              .value_name = "ITERATIONS",
                              .default_text = "3",
                              .help = "Maximum optimisation iterations (each calls the LLM once)"}),
      option(&R::target_tas, {.long_name = "target-tas",
                              .value_name = "TARGET_TAS",
                              .default_text = "85.0",
                              .help = "Stop early once the projected TAS reaches this score"}),
      option(&R::format, kFormatMarkdown),
  };
};

template <>
struct CommandTraits<CliCommand::Replay> {
  using R = CliCommand::Replay;
  static constexpr std::string_view name = "replay";
  static constexpr std::string_view about =
      "Replay a TRICE context policy against a recorded trace";
  // Both inputs are required options. The policy is the file that `optimize --out` writes, not the
  // prompt from its --output.
  static constexpr auto args = std::tuple{
      option(&R::trace, {.long_name = "trace",
                         .value_name = "TRACE",
                         .required = true,
                         .help = "Trace file used to build or evaluate the policy"}),
      option(&R::policy, {.long_name = "policy",
                          .value_name = "POLICY",
                          .required = true,
                          .help = "TRICE context policy JSON produced by `kestrelfin optimize`"}),
      option(&R::format, kFormatMarkdown),
  };
};

template <>
struct CommandTraits<CliCommand::Export> {
  using R = CliCommand::Export;
  static constexpr std::string_view name = "export";
  static constexpr std::string_view about =
      "Export a report to an observability platform or webhook";
  // The endpoint and webhook are Text, so they must be valid UTF-8, but the parser does not check
  // that they are URLs. format repeats the names and default of kFormatMarkdown with a narrower
  // help text, since it applies to the local print alone; giving it does not switch on --print.
  static constexpr auto args = std::tuple{
      positional(
          &R::file,
          {.value_name = "FILE", .required = true, .help = "Trace file to audit and export"}),
      option(&R::otel,
             {.long_name = "otel",
              .value_name = "OTEL",
              .kind = ValueKind::Text,
              .help = "OTEL collector endpoint, an http:// or https:// URL; /v1/traces is "
                      "appended (e.g. http://localhost:4318)"}),
      option(&R::webhook,
             {.long_name = "webhook",
              .value_name = "WEBHOOK",
              .kind = ValueKind::Text,
              .help = "Webhook URL, http:// or https:// (receives a JSON POST with the full "
                      "report)"}),
      flag(&R::print, {.long_name = "print", .help = "Also print the report locally"}),
      option(&R::format, {.short_name = 'f',
                          .long_name = "format",
                          .value_name = "FORMAT",
                          .default_text = "markdown",
                          .help = "Output format for local print"}),
      option(&R::bundle,
             {.long_name = "bundle",
              .value_name = "FILE",
              .help = "Create a verifiable evidence bundle (zip: trace, signed report, weights, "
                      "SHA256SUMS). Verify with: kestrelfin verify bundle.zip"}),
  };
};

// Has no arguments and an empty record. The key pair goes to standard output, so there is no
// output path to declare.
template <>
struct CommandTraits<CliCommand::Keygen> {
  static constexpr std::string_view name = "keygen";
  static constexpr std::string_view about =
      "Generate an Ed25519 keypair for cryptographic report signing";
  static constexpr std::string_view long_about =
      "Generate an Ed25519 keypair for cryptographic report signing.\n\nPrints "
      "KESTRELFIN_SIGNING_KEY (private, keep secret) and KESTRELFIN_VERIFY_KEY (public, safe "
      "to distribute) to stdout.\n\nTo sign every audit: export KESTRELFIN_SIGNING_KEY=<key> "
      "To verify a signed report: kestrelfin verify report.json trace.json";
};

template <>
struct CommandTraits<CliCommand::Serve> {
  using R = CliCommand::Serve;
  static constexpr std::string_view name = "serve";
  static constexpr std::string_view about =
      "Start the KestrelFin HTTP server (REST API + dashboard)";
  static constexpr std::string_view long_about =
      "Start the KestrelFin HTTP server (REST API + dashboard).\n\nAlias for the "
      "`kestrelfin-server` binary. POST a native trace to /api/audit or OTLP/HTTP JSON to "
      "/v1/traces. Set KESTRELFIN_API_TOKEN to require `Authorization: Bearer <token>` on "
      "protected routes - mandatory before exposing a non-loopback bind address. "
      "KESTRELFIN_OTLP_SPOOL_DIR selects the durable local-redacted OTLP receipt directory.";
  // port is a std::uint16_t, so 65535 is the highest value that fits. bind is plain text that the
  // parser does not check as an address, and its default keeps the server on the loopback
  // interface. db is marked Text where other file arguments keep the default kind, so a path that
  // is not valid UTF-8 is rejected.
  static constexpr auto args = std::tuple{
      option(&R::port, {.long_name = "port",
                        .value_name = "PORT",
                        .default_text = "8080",
                        .help = "Port to listen on"}),
      option(&R::bind,
             {.long_name = "bind",
              .value_name = "BIND",
              .kind = ValueKind::Text,
              .default_text = "127.0.0.1",
              .help = "Bind address. Loopback by default; pass 0.0.0.0 to expose externally (set "
                      "KESTRELFIN_API_TOKEN first)"}),
      option(&R::db, {.long_name = "db",
                      .value_name = "FILE",
                      .kind = ValueKind::Text,
                      .help = "SQLite database path"}),
  };
};

// ---------------------------------------------------------------------------
// The top level: its subcommands are CliCommand's variant, in help order.

#define KF_TAGLINE \
  "The token-efficiency score for AI agents. Audit reasoning traces and eliminate token waste."

// The root needs neither `args` nor `group`: CliCommand itself holds the variant of subcommands.
template <>
struct CommandTraits<CliCommand> {
  static constexpr std::string_view name = kProgramName;
  static constexpr std::string_view about = KF_TAGLINE;
  // The tagline is a macro because adjacent string literals are joined by the compiler, which a
  // string_view constant would not allow. The exit codes are the contract that single commands
  // refine in their own texts.
  static constexpr std::string_view long_about = KF_TAGLINE
      "\n\nExit codes:\n"
      "  0  success - the command ran (an audit completed; any gate that was set passed)\n"
      "  1  gate failure - an explicit gate failed: audit --threshold, a compare metric "
      "regression, or verify tamper/mismatch\n"
      "  2  error - bad input, IO, or parse failure (distinct from a failed gate)";
  // Set on the root alone; the commands below it declare none.
  static constexpr std::string_view version = kToolVersion;
};

#undef KF_TAGLINE

namespace {

// Instantiates the whole tree, so a specialization added below this line would come too late.
// Being constexpr, the table is built by the compiler, and its spans and string views can refer
// only to data with static storage.
constexpr CommandSpec kCli = command_spec<CliCommand>();

}  // namespace

// Returns the same constant on each call, so a caller may keep the reference.
// Cli::from_command_line uses it both to parse and to render errors.
const CommandSpec& cli_definition() { return kCli; }

// Runs on the matches of a successful parse_args over this same table. The matches are passed as a
// non-const reference, so do not rely on them being unchanged afterwards.
std::expected<CliCommand, UsageError> read_cli_command(ArgMatches& matches) {
  return read_command<CliCommand>(matches);
}

// Each record starts from its declared defaults.
AgentCommand::Doctor::Doctor() { set_declared_defaults(*this); }
// The bool and enum fields have no initializers in the header, so without this call they would
// hold indeterminate values. A field added to a record needs an entry in that record's `args` too,
// as that is where the default comes from.
AgentCommand::Install::Install() { set_declared_defaults(*this); }
AgentCommand::Status::Status() { set_declared_defaults(*this); }
AgentCommand::Uninstall::Uninstall() { set_declared_defaults(*this); }
AgentCommand::Run::Run() { set_declared_defaults(*this); }
// The event is required and has no declared default, so code that builds this record by hand has
// to set it.
AgentCommand::Hook::Hook() { set_declared_defaults(*this); }
AgentCommand::VerifyReceipt::VerifyReceipt() { set_declared_defaults(*this); }
ClaudeHookCommand::SessionEnd::SessionEnd() { set_declared_defaults(*this); }
// First alternative of ClaudeCommand's variant, so a default-constructed ClaudeCommand holds this
// record.
ClaudeCommand::Install::Install() { set_declared_defaults(*this); }
ClaudeCommand::Uninstall::Uninstall() { set_declared_defaults(*this); }
ClaudeCommand::Convert::Convert() { set_declared_defaults(*this); }
// Likewise the first alternative of CliCommand: a default-constructed CliCommand is an audit with
// text format, store on, a minimum of 5 steps and no files.
CliCommand::Audit::Audit() { set_declared_defaults(*this); }
CliCommand::ImportTrace::ImportTrace() { set_declared_defaults(*this); }
CliCommand::Verify::Verify() { set_declared_defaults(*this); }
CliCommand::List::List() { set_declared_defaults(*this); }
CliCommand::Compare::Compare() { set_declared_defaults(*this); }
// Starts with 50000 runs and a provider but with both explicit costs empty, so the preset applies
// until both are set.
CliCommand::Cost::Cost() { set_declared_defaults(*this); }
CliCommand::Simulate::Simulate() { set_declared_defaults(*this); }
CliCommand::Apply::Apply() { set_declared_defaults(*this); }
CliCommand::Bench::Bench() { set_declared_defaults(*this); }
CliCommand::Optimize::Optimize() { set_declared_defaults(*this); }
CliCommand::Replay::Replay() { set_declared_defaults(*this); }
CliCommand::Export::Export() { set_declared_defaults(*this); }
CliCommand::Serve::Serve() { set_declared_defaults(*this); }

}  // namespace kf::cli
