/*
 * Holds the whole command tree as constant data, from which the parser, the usage-error text and
 * the extraction in cli_command.cc all work. It is built from the bottom up: argument tables
 * first, then the command tables that refer to them, then the root that cli_definition hands out.
 * An argument's id links it to the field read under that id, and its kind must suit the reader
 * used there. Defaults stand here as text and in the records of cli_command.h as values, so the
 * two have to be changed together. Command names must be spelt as the extraction compares them.
 */
#include "cli/cli_definition.h"

#include "hosts/agent_enums.h"
#include "hosts/hook_event.h"
#include "cli/value_lists.h"

namespace kf::cli {
namespace {

using P = ArgForm;
using K = ValueKind;

// Gives the accepted spellings of an enum as a view of the array in its traits, so no list is
// written twice. The order of the texts matters as well as their spelling, because the extraction
// casts the number of the matched choice back to E.
template <class E>
constexpr std::span<const std::string_view> texts_of() {
  return json::EnumTraits<E>::texts;
}

// One entry shared by the commands that print an OutputFormat, so that they keep the same short
// name, choices and default. It is copied into each table that lists it. verify has an entry of
// its own because it takes TextJson, and export has one because its help text differs. A command
// that uses this entry must not give the short name f to another argument; audit takes a capital F
// for the trace format.
constexpr ArgSpec kFormatMarkdown = {.id = "format",
                                     .short_name = 'f',
                                     .long_name = "format",
                                     .value_name = "FORMAT",
                                     .kind = K::Choice,
                                     .choices = texts_of<OutputFormat>(),
                                     .default_text = "markdown",
                                     .help = "Output format"};

// --format of the agent group: no short name.
constexpr ArgSpec kAgentFormat = {.id = "format",
                                  .long_name = "format",
                                  .value_name = "FORMAT",
                                  .kind = K::Choice,
                                  .choices = texts_of<TextJson>(),
                                  .default_text = "text",
                                  .help = "Output format"};

// ---------------------------------------------------------------------------
// audit, import

constexpr ArgSpec kAuditArgs[] = {
    {.id = "files",
     .form = P::Positional,
     .value_name = "FILE",
     .kind = K::Path,
     .multiple = true,
     .help = "Trace file(s) or directories (JSON). A directory or multiple files switches to batch "
             "mode: every trace is audited hermetically and one aggregate fleet report is produced"},
    kFormatMarkdown,
    {.id = "threshold",
     .short_name = 't',
     .long_name = "threshold",
     .value_name = "THRESHOLD",
     .kind = K::F64,
     .help = "Minimum TAS score to pass (CI/CD gating). Returns exit code 1 if below"},
    {.id = "trace_format",
     .short_name = 'F',
     .long_name = "trace-format",
     .value_name = "TRACE_FORMAT",
     .kind = K::Choice,
     .choices = texts_of<TraceFormatArg>(),
     .default_text = "auto",
     .help = "Trace format. Auto-detects if not specified"},
    {.id = "cost_per_million",
     .long_name = "cost-per-million",
     .value_name = "COST_PER_MILLION",
     .kind = K::F64,
     .default_text = "3.0",
     .help = "Cost per million tokens in USD (for savings estimates)"},
    {.id = "store",
     .long_name = "store",
     .value_name = "BOOL",
     .kind = K::Bool,
     .default_text = "true",
     .help = "Save trace and report to the store for historical benchmarking. Pass `--store false` "
             "to disable"},
    {.id = "hermetic",
     .form = P::Flag,
     .long_name = "hermetic",
     .value_name = "HERMETIC",
     .kind = K::None,
     .default_text = "false",
     .help = "Hermetic mode: read nothing from and write nothing to the local store, making the "
             "score a pure function of (trace, config, version). Recorded in the report's run "
             "manifest - required for exact third-party re-verification with `kestrelfin verify`"},
    {.id = "enhanced",
     .form = P::Flag,
     .long_name = "enhanced",
     .value_name = "ENHANCED",
     .kind = K::None,
     .default_text = "false",
     .help = "Enable enhanced semantic analysis using configured LLM embeddings. Significantly "
             "improves SRR and ISR accuracy by replacing bag-of-words with dense sentence "
             "embeddings. Supports OpenAI, Anthropic (chat-only, falls back to BoW for embeddings), "
             "and OpenAI-compatible endpoints via KESTRELFIN_LLM_* / OPENAI_API_KEY / "
             "ANTHROPIC_API_KEY env vars"},
    {.id = "weights",
     .long_name = "weights",
     .value_name = "FILE",
     .kind = K::Path,
     .help = "Path to a calibrated weights JSON file (as produced by the calibration tool, "
             "`calibration/calibrate`). Falls back to the KESTRELFIN_WEIGHTS env var, then the "
             "built-in default weights"},
    {.id = "min_steps",
     .long_name = "min-steps",
     .value_name = "N",
     .kind = K::U64,
     .default_text = "5",
     .help = "Minimum trace steps required to audit (clamped to >= 2). The default keeps the "
             "statistically conservative floor; lower it to audit short real-world trajectories "
             "(most ReAct task runs finish in 3-4 steps). Pair-based metrics carry less evidence "
             "on very short traces - interpret scores accordingly"},
};

// The source format shows that id and option name are separate: the user types --from, while the
// extraction asks for source_format. Renaming the option therefore touches this entry alone, but
// renaming the id also means changing the extraction. The inputs are not marked required, and the
// extraction reads them as a list, for which having no values is no error. Without --out the field
// stays nullopt.
constexpr ArgSpec kImportArgs[] = {
    {.id = "inputs",
     .form = P::Positional,
     .value_name = "INPUT",
     .kind = K::Path,
     .multiple = true,
     .help = "Trace export file(s) or directories"},
    {.id = "source_format",
     .long_name = "from",
     .value_name = "SOURCE_FORMAT",
     .kind = K::Choice,
     .choices = texts_of<TraceFormatArg>(),
     .default_text = "auto",
     .help = "Source format. Auto-detects if not specified"},
    {.id = "out",
     .long_name = "out",
     .value_name = "PATH",
     .kind = K::Path,
     .help = "Output file for a single input, or output directory for multiple inputs"},
    {.id = "audit",
     .form = P::Flag,
     .long_name = "audit",
     .value_name = "AUDIT",
     .kind = K::None,
     .default_text = "false",
     .help = "Run a hermetic audit and emit report/fixes/coach artifacts next to the trace"},
};

// ---------------------------------------------------------------------------
// agent

constexpr ArgSpec kDryRun = {.id = "dry_run",
                             .form = P::Flag,
                             .long_name = "dry-run",
                             .value_name = "DRY_RUN",
                             .kind = K::None,
                             .help = "Preview every change without writing files"};

// Shared by install, status and uninstall, so that a plain install is found again by a plain
// status or uninstall: all three start from project. The claude commands use a different entry,
// with other choices and local as the default.
constexpr ArgSpec kAgentScope = {.id = "scope",
                                 .long_name = "scope",
                                 .value_name = "SCOPE",
                                 .kind = K::Choice,
                                 .choices = texts_of<AgentScope>(),
                                 .default_text = "project",
                                 .help = "Configuration scope"};

// Builds the host argument for the four agent commands that have one. The id and the choices stay
// the same, so each of them can be read as choice<AgentHost>. The default and the help vary
// because auto means something different in each command, and hook starts from generic instead.
// Both parameters are views that the entry keeps, so pass string literals.
constexpr ArgSpec agent_host(std::string_view default_text, std::string_view help) {
  // The default is plain text that the compiler does not compare with the choices, so a caller has
  // to pass one of the AgentHost spellings, and the same one that the command's record has as its
  // member default.
  return {.id = "host",
          .long_name = "host",
          .value_name = "HOST",
          .kind = K::Choice,
          .choices = texts_of<AgentHost>(),
          .default_text = default_text,
          .help = help};
}

// An array of one, because a command takes its arguments as a list. doctor has neither host nor
// scope, and its record accordingly has no other field than format.
constexpr ArgSpec kDoctorArgs[] = {kAgentFormat};

// The ids here are the five that the extraction reads for Install. kDryRun names no default text,
// yet dry_run is read as a value that must be present, so the extraction counts on the parser to
// supply false when --dry-run is not typed. The mode is written out in place because no other
// agent command takes one.
constexpr ArgSpec kAgentInstallArgs[] = {
    agent_host("auto", "Host to configure. `auto` selects the first detected supported host"),
    kAgentScope,
    {.id = "mode",
     .long_name = "mode",
     .value_name = "MODE",
     .kind = K::Choice,
     .choices = texts_of<AgentMode>(),
     .default_text = "coach",
     .help = "Capture/advice policy. No mode automatically edits project files"},
    kDryRun,
    kAgentFormat,
};

// There is no dry_run here, and the Status record has no field for it. An argument added to this
// table stays without effect until the record and its branch in AgentCommand::from_parse_result
// read it.
constexpr ArgSpec kStatusArgs[] = {
    agent_host("auto", "Filter by host. `auto` reports every installation in the scope"),
    kAgentScope,
    kAgentFormat,
};

// Takes the same host, scope and preview arguments as install but no mode: an integration is
// picked by host and scope, whatever mode it was installed with.
constexpr ArgSpec kAgentUninstallArgs[] = {
    agent_host("auto", "Host to remove. `auto` removes all recorded hosts in the scope"),
    kAgentScope,
    kDryRun,
    kAgentFormat,
};

// Collects the child's command line word by word. The Raw kind goes with the record's promise to
// keep the words exactly as the operating system passed them. Options of the child belong after
// the separator: in "agent run -- tool --format json" the --format is meant for tool and not for
// this program. The extraction takes an empty list without an error, since the argument is not
// marked required.
constexpr ArgSpec kRunArgs[] = {
    {.id = "command",
     .form = P::Positional,
     .value_name = "COMMAND",
     .kind = K::Raw,
     .multiple = true,
     .trailing = true,
     .help = "Command and arguments. Put `--` before commands with flags"},
};

// The event is required and has no default, so the SessionStart in the Hook record matters only to
// code that builds the record by hand. Its choices come from kHookEventTexts and not from
// texts_of, but the same rule holds: the texts must be in the order of the HookEvent enumerators,
// since the extraction casts the choice number to that enum.
constexpr ArgSpec kAgentHookArgs[] = {
    agent_host("generic", "Host whose hook protocol invoked the command"),
    {.id = "event",
     .long_name = "event",
     .value_name = "EVENT",
     .kind = K::Choice,
     .choices = hosts::kHookEventTexts,
     .required = true,
     .help = "Host lifecycle event being recorded"},
};

// The key is optional and has no default text here, so leaving it out gives nullopt in the record.
// The fallback to the environment variable named in the help is not part of the parsing; the code
// that runs the command has to tell a missing key from a given one.
constexpr ArgSpec kVerifyReceiptArgs[] = {
    {.id = "receipt",
     .form = P::Positional,
     .value_name = "RECEIPT",
     .kind = K::Path,
     .required = true,
     .help = "Path to `run-receipt.json`"},
    {.id = "verify_key",
     .long_name = "verify-key",
     .value_name = "VERIFY_KEY",
     .kind = K::Text,
     .help = "Expected Ed25519 public key. Defaults to KESTRELFIN_VERIFY_KEY"},
    kAgentFormat,
};

// Each name must be spelt exactly as AgentCommand::from_parse_result compares it. That function
// has no comparison for verify-receipt and treats it as whatever is left, so an entry added here
// without a branch there would be taken for verify-receipt. The argument tables have to be defined
// above, as these entries refer to them.
constexpr CommandSpec kAgentCommands[] = {
    {.name = "doctor",
     .about = "Inspect host availability, policy, and the current installation",
     .args = kDoctorArgs},
    {.name = "install",
     .about = "Explicitly install KestrelFin integration for an agent host",
     .args = kAgentInstallArgs},
    {.name = "status",
     .about = "Report whether the recorded integration is still healthy",
     .args = kStatusArgs},
    {.name = "uninstall",
     .about = "Remove only KestrelFin-owned content for a host",
     .args = kAgentUninstallArgs},
    {.name = "run",
     .about = "Run a child agent while propagating run, parent, policy, and W3C context",
     .args = kRunArgs},
    {.name = "hook",
     .about = "Record a host lifecycle event. Intended for trusted host hook configs",
     .args = kAgentHookArgs},
    {.name = "verify-receipt",
     .about = "Verify an offline run receipt and any sibling artifacts that are present",
     .args = kVerifyReceiptArgs},
};

// ---------------------------------------------------------------------------
// claude

constexpr ArgSpec kClaudeScope = {.id = "scope",
                                  .long_name = "scope",
                                  .value_name = "SCOPE",
                                  .kind = K::Choice,
                                  .choices = texts_of<ClaudeSettingsScope>(),
                                  .default_text = "local",
                                  .help = "Settings scope to modify. Defaults to per-project local "
                                          "settings"};

// Serves both claude install and the session-end hook, which must accept the same mode texts:
// install writes the chosen mode as the last argument of the hook command in the settings file,
// and the hook later parses it through this same entry. Only the help differs between the two
// uses.
constexpr ArgSpec coach_mode(std::string_view help) {
  // The default coach matches CoachMode::Coach in both records, so a hook command without a mode
  // behaves like an install without one.
  return {.id = "mode",
          .long_name = "mode",
          .value_name = "MODE",
          .kind = K::Choice,
          .choices = texts_of<CoachMode>(),
          .default_text = "coach",
          .help = help};
}

// Makes the flag for install and uninstall, which differ only in what their help says about the
// skill. The help is kept as a view, so it has to be a literal or other static text.
constexpr ArgSpec with_skill(std::string_view help) {
  // The id has an underscore and the option a hyphen: the user types --with-skill, and the
  // extraction reads with_skill. No default text is named, so here too the extraction relies on
  // the parser to supply false for a flag that is not typed.
  return {.id = "with_skill",
          .form = P::Flag,
          .long_name = "with-skill",
          .value_name = "WITH_SKILL",
          .kind = K::None,
          .help = help};
}

// Unlike the agent installer, this one has no preview flag and no output format. The scope
// defaults to local, as in the record, so a plain install goes to .claude/settings.local.json and
// not to the project's settings.json.
constexpr ArgSpec kClaudeInstallArgs[] = {
    kClaudeScope,
    coach_mode("Hook behavior. Coach mode still never auto-edits prompts/settings"),
    with_skill("Also install the packaged `kestrelfin` skill into the same scope"),
};

// No mode is needed for removal, because an installed entry is recognized by its command and by
// the words claude and hook among its arguments, whatever mode follows them. The scope has the
// same default as install, so a plain uninstall looks in the file that a plain install wrote.
constexpr ArgSpec kClaudeUninstallArgs[] = {
    kClaudeScope,
    with_skill("Also remove the packaged `kestrelfin` skill from the same scope"),
};

// The transcript is required and so always has a value to fill a plain string. The output path is
// optional and becomes nullopt when left out, which is how the command can tell that the trace
// should go to standard output.
constexpr ArgSpec kConvertArgs[] = {
    {.id = "transcript",
     .form = P::Positional,
     .value_name = "TRANSCRIPT",
     .kind = K::Path,
     .required = true,
     .help = "Claude Code transcript JSONL path"},
    {.id = "out",
     .long_name = "out",
     .value_name = "FILE",
     .kind = K::Path,
     .help = "Output trace JSON path. Prints to stdout if omitted"},
};

// The mode is the only thing passed on the command line. What the session was and where its
// transcript lies comes from the hook input on standard input, so it needs no entry here.
constexpr ArgSpec kSessionEndArgs[] = {
    coach_mode("Hook behavior. Both modes write audit artifacts and apply nothing"),
};

// These names are stored in users' settings files as part of the hook commands, so changing one
// would leave entries installed earlier calling a command that no longer exists. session-start has
// no argument table, and its extraction reads nothing. Its long text begins with the short one as
// a sentence of its own, followed by a blank line and the details, a pattern the other long texts
// keep to as well.
constexpr CommandSpec kClaudeHookCommands[] = {
    {.name = "session-end",
     .about = "Handle a Claude Code SessionEnd hook event from stdin",
     .args = kSessionEndArgs},
    {.name = "session-start",
     .about = "Handle a Claude Code SessionStart hook event from stdin",
     .long_about =
         "Handle a Claude Code SessionStart hook event from stdin.\n\nReads the SessionStart "
         "payload on stdin and, when the previous audited session is fresh and actionable, "
         "prints a compact coach advisory to STDOUT (Claude Code injects plain stdout into the "
         "new session's context)."},
};

// hook carries subcommands in place of arguments, which makes it the one third level of the tree;
// the extraction reaches it with the path {"claude", "hook"}. The installer recognizes its own
// entries by exactly these two words in a row, so renaming hook here would also call for a change
// in is_claude_hook_invocation, and entries written before would no longer be found.
constexpr CommandSpec kClaudeCommands[] = {
    {.name = "install",
     .about = "Install the Claude Code SessionEnd + SessionStart KestrelFin hooks",
     .args = kClaudeInstallArgs},
    {.name = "uninstall",
     .about = "Remove the KestrelFin Claude Code hooks from settings",
     .args = kClaudeUninstallArgs},
    {.name = "convert",
     .about = "Convert a Claude Code transcript JSONL into a KestrelFin trace",
     .args = kConvertArgs},
    {.name = "hook",
     .about = "Hook entrypoints called by Claude Code",
     .subcommands = kClaudeHookCommands},
};

// ---------------------------------------------------------------------------
// verify, list, compare, cost

constexpr ArgSpec kVerifyArgs[] = {
    {.id = "report",
     .form = P::Positional,
     .value_name = "REPORT",
     .kind = K::Path,
     .required = true,
     .help = "The report JSON produced by `audit --format json`, or an evidence bundle zip "
             "produced by `export --bundle`"},
    {.id = "trace",
     .form = P::Positional,
     .value_name = "TRACE",
     .kind = K::Path,
     .help = "The original trace file the report claims to describe. Not required when REPORT is "
             "an evidence bundle (.zip)"},
    {.id = "format",
     .short_name = 'f',
     .long_name = "format",
     .value_name = "FORMAT",
     .kind = K::Choice,
     .choices = texts_of<TextJson>(),
     .default_text = "text",
     .help = "Output format. `text` (default) prints the human-readable audit trail "
             "byte-for-byte; `json` prints a single machine-readable verdict object. Exit codes "
             "are identical in both modes"},
};

// The agent name is free text without a default, so without -a the field is nullopt and there is
// no filter, which differs from filtering by an empty name.
constexpr ArgSpec kListArgs[] = {
    {.id = "agent",
     .short_name = 'a',
     .long_name = "agent",
     .value_name = "AGENT",
     .kind = K::Text,
     .help = "Filter by agent name"},
    kFormatMarkdown,
};

// baseline and target have no option names, so position alone tells them apart: in "compare
// old.json new.json" the first is the baseline. Swapping the two entries would turn the comparison
// round for existing scripts. The regression threshold is given in percent, so 10.0 means ten
// percent and 0.1 a tenth of one percent.
constexpr ArgSpec kCompareArgs[] = {
    {.id = "baseline",
     .form = P::Positional,
     .value_name = "BASELINE",
     .kind = K::Path,
     .required = true,
     .help = "Baseline trace file"},
    {.id = "target",
     .form = P::Positional,
     .value_name = "TARGET",
     .kind = K::Path,
     .required = true,
     .help = "Target (newer) trace file"},
    kFormatMarkdown,
    {.id = "regression_threshold",
     .long_name = "regression-threshold",
     .value_name = "REGRESSION_THRESHOLD",
     .kind = K::F64,
     .default_text = "10.0",
     .help = "Percentage regression threshold that triggers a non-zero exit code. Default: 10% - "
             "a 10-point TAS drop exits with code 1"},
};

// The files are both required and multiple, so at least one must be given, whereas audit does not
// mark its files as required. The two cost options have no default on purpose of the override:
// they arrive as nullopt when left out, so that a price of 0 can be told from no price and the
// provider preset can fill the gap. Both are per 1K tokens, while the cost option of audit is per
// million.
constexpr ArgSpec kCostArgs[] = {
    {.id = "files",
     .form = P::Positional,
     .value_name = "FILE",
     .kind = K::Path,
     .required = true,
     .multiple = true,
     .help = "Trace file(s) to project costs for"},
    {.id = "runs",
     .long_name = "runs",
     .value_name = "RUNS",
     .kind = K::U32,
     .default_text = "50000",
     .help = "Monthly run volume per agent"},
    {.id = "input_cost",
     .long_name = "input-cost",
     .value_name = "INPUT_COST",
     .kind = K::F64,
     .help = "Cost per 1K input tokens in USD. Overrides --provider"},
    {.id = "output_cost",
     .long_name = "output-cost",
     .value_name = "OUTPUT_COST",
     .kind = K::F64,
     .help = "Cost per 1K output tokens in USD. Overrides --provider"},
    {.id = "provider",
     .long_name = "provider",
     .value_name = "PROVIDER",
     .kind = K::Choice,
     .choices = texts_of<ProviderPreset>(),
     .default_text = "anthropic-claude-3-5-sonnet",
     .help = "Provider preset (sets input/output costs automatically)"},
    kFormatMarkdown,
};

// ---------------------------------------------------------------------------
// simulate, apply, bench

constexpr ArgSpec step_ids(std::string_view id, std::string_view name, std::string_view help) {
  // The id also serves as the option name, which works for one-word ids such as remove and merge;
  // a longer one would need the two apart, since ids use underscores and options hyphens. With the
  // comma as delimiter, "--remove 3,8,9" becomes three values, and the record's list holds 3, 8
  // and 9. The kind must stay U32 because the extraction narrows to that type without a check.
  return {.id = id,
          .long_name = id,
          .value_name = name,
          .kind = K::U32,
          .multiple = true,
          .delimiter = ',',
          .help = help};
}

// Only the trace file is required. Without --remove and --merge both lists are empty, which the
// extraction accepts, so the code that runs the simulation has to cope with having no change to
// make.
constexpr ArgSpec kSimulateArgs[] = {
    {.id = "file",
     .form = P::Positional,
     .value_name = "FILE",
     .kind = K::Path,
     .required = true,
     .help = "Trace file to simulate"},
    step_ids("remove", "REMOVE", "Comma-separated step IDs to remove (e.g. 3,8,9)"),
    step_ids("merge", "MERGE", "Comma-separated pair of step IDs to merge (e.g. 6,7)"),
    kFormatMarkdown,
};

// The target file is a required option and not a second positional, so the file that gets written
// to is always named with --to. all and force are separate flags, and neither sets the other:
// --all widens the choice of fix types, while the fixes classed as dangerous still need --force.
// The preview flag is written out here because its help speaks of patches, unlike the shared entry
// of the agent commands.
constexpr ArgSpec kApplyArgs[] = {
    {.id = "fixes",
     .form = P::Positional,
     .value_name = "FIXES",
     .kind = K::Path,
     .required = true,
     .help = "Path to fixes JSON (audit report or raw fix array)"},
    {.id = "to",
     .long_name = "to",
     .value_name = "FILE",
     .kind = K::Path,
     .required = true,
     .help = "Target file to append patches to (e.g. system_prompt.txt)"},
    {.id = "all",
     .form = P::Flag,
     .long_name = "all",
     .value_name = "ALL",
     .kind = K::None,
     .default_text = "false",
     .help = "Apply every fix type, not just the safe subset"},
    {.id = "force",
     .form = P::Flag,
     .long_name = "force",
     .value_name = "FORCE",
     .kind = K::None,
     .default_text = "false",
     .help = "Also apply fixes classified `dangerous` (e.g. termination guards that can suppress "
             "legitimate verification re-runs). Off by default even with --all"},
    {.id = "dry_run",
     .form = P::Flag,
     .long_name = "dry-run",
     .value_name = "DRY_RUN",
     .kind = K::None,
     .default_text = "false",
     .help = "Preview the patches without writing to disk"},
};

// Both traces are named by options, so their order on the command line does not matter: "--after
// b.json --before a.json" fills the same record as the reverse. compare, which takes positionals,
// differs in this. The fixes file is optional, and nullopt in the record means that there are no
// estimates to compare with.
constexpr ArgSpec kBenchArgs[] = {
    {.id = "before",
     .long_name = "before",
     .value_name = "FILE",
     .kind = K::Path,
     .required = true,
     .help = "Baseline trace captured before fixes were applied"},
    {.id = "after",
     .long_name = "after",
     .value_name = "FILE",
     .kind = K::Path,
     .required = true,
     .help = "Target trace captured after fixes were applied"},
    {.id = "fixes",
     .long_name = "fixes",
     .value_name = "FIXES",
     .kind = K::Path,
     .help = "Optional fixes JSON from the baseline audit (for estimated-vs-actual)"},
    kFormatMarkdown,
};

// ---------------------------------------------------------------------------
// optimize, replay, export, serve

constexpr ArgSpec kOptimizeArgs[] = {
    {.id = "file",
     .form = P::Positional,
     .value_name = "TRACE",
     .kind = K::Path,
     .help = "Trace file to optimise (legacy positional form)"},
    {.id = "trace",
     .long_name = "trace",
     .value_name = "TRACE",
     .kind = K::Path,
     .help = "Trace file to optimize with TRICE's runtime compressor"},
    {.id = "budget_ratio",
     .long_name = "budget-ratio",
     .value_name = "BUDGET_RATIO",
     .kind = K::F64,
     .default_text = "0.40",
     .help = "Target input-token budget as a fraction of the original trace"},
    {.id = "out",
     .long_name = "out",
     .value_name = "FILE",
     .kind = K::Path,
     .help = "Write the TRICE context policy JSON here"},
    {.id = "system_prompt",
     .long_name = "system-prompt",
     .value_name = "FILE",
     .kind = K::Path,
     .help = "Existing system-prompt file to rewrite. If omitted a prompt is generated from "
             "scratch based on the trace's detected issues"},
    {.id = "output",
     .long_name = "output",
     .value_name = "FILE",
     .kind = K::Path,
     .help = "Write the optimised prompt to this file (stdout if omitted)"},
    {.id = "iterations",
     .long_name = "iterations",
     .value_name = "ITERATIONS",
     .kind = K::U8,
     .default_text = "3",
     .help = "Maximum optimisation iterations (each calls the LLM once)"},
    {.id = "target_tas",
     .long_name = "target-tas",
     .value_name = "TARGET_TAS",
     .kind = K::F64,
     .default_text = "85.0",
     .help = "Stop early once the projected TAS reaches this score"},
    kFormatMarkdown,
};

// The trace is required here, while optimize marks neither its positional file nor its --trace as
// required. The policy is the file that optimize writes with --out, so the two commands go in that
// order: "optimize --trace t.json --out p.json", then "replay --trace t.json --policy p.json".
constexpr ArgSpec kReplayArgs[] = {
    {.id = "trace",
     .long_name = "trace",
     .value_name = "TRACE",
     .kind = K::Path,
     .required = true,
     .help = "Trace file used to build or evaluate the policy"},
    {.id = "policy",
     .long_name = "policy",
     .value_name = "POLICY",
     .kind = K::Path,
     .required = true,
     .help = "TRICE context policy JSON produced by `kestrelfin optimize`"},
    kFormatMarkdown,
};

// The three destinations otel, webhook and bundle are independent and optional; each is nullopt
// when not given, and no entry here demands that one of them is present. The two endpoints are of
// kind Text because they are URLs and not paths. The format is spelt out in place of the shared
// entry because it concerns only the local copy printed with --print, but it keeps the same id,
// short name and default.
constexpr ArgSpec kExportArgs[] = {
    {.id = "file",
     .form = P::Positional,
     .value_name = "FILE",
     .kind = K::Path,
     .required = true,
     .help = "Trace file to audit and export"},
    {.id = "otel",
     .long_name = "otel",
     .value_name = "OTEL",
     .kind = K::Text,
     .help = "OTEL collector endpoint, an http:// or https:// URL; /v1/traces is appended (e.g. "
             "http://localhost:4318)"},
    {.id = "webhook",
     .long_name = "webhook",
     .value_name = "WEBHOOK",
     .kind = K::Text,
     .help = "Webhook URL, http:// or https:// (receives a JSON POST with the full report)"},
    {.id = "print",
     .form = P::Flag,
     .long_name = "print",
     .value_name = "PRINT",
     .kind = K::None,
     .default_text = "false",
     .help = "Also print the report locally"},
    {.id = "format",
     .short_name = 'f',
     .long_name = "format",
     .value_name = "FORMAT",
     .kind = K::Choice,
     .choices = texts_of<OutputFormat>(),
     .default_text = "markdown",
     .help = "Output format for local print"},
    {.id = "bundle",
     .long_name = "bundle",
     .value_name = "FILE",
     .kind = K::Path,
     .help = "Create a verifiable evidence bundle (zip: trace, signed report, weights, SHA256SUMS). "
             "Verify with: kestrelfin verify bundle.zip"},
};

// The port is U16 to match the std::uint16_t it is cast to, which holds values up to 65535. The
// bind address has a default, so a plain serve listens on loopback only, and changing that text
// would change who can reach the server. The database option has none, and nullopt leaves the
// choice of path to the server code.
constexpr ArgSpec kServeArgs[] = {
    {.id = "port",
     .long_name = "port",
     .value_name = "PORT",
     .kind = K::U16,
     .default_text = "8080",
     .help = "Port to listen on"},
    {.id = "bind",
     .long_name = "bind",
     .value_name = "BIND",
     .kind = K::Text,
     .default_text = "127.0.0.1",
     .help = "Bind address. Loopback by default; pass 0.0.0.0 to expose externally (set "
             "KESTRELFIN_API_TOKEN first)"},
    {.id = "db",
     .long_name = "db",
     .value_name = "FILE",
     .kind = K::Text,
     .help = "SQLite database path"},
};

// ---------------------------------------------------------------------------
// The top level

constexpr CommandSpec kCommands[] = {
    {.name = "audit",
     .about = "Audit a trace file and produce an efficiency report",
     .long_about =
         "Audit a trace file and produce an efficiency report.\n\nGate semantics: without "
         "--threshold a low score is reported but still exits 0; --threshold N exits 1 when TAS "
         "< N (batch mode gates the mean TAS). A bad/unparseable trace exits 2, keeping "
         "\"inefficient\" distinct from \"broken input\".",
     .args = kAuditArgs},
    {.name = "agent",
     .about = "Configure KestrelFin for agent hosts and run child agents with trace context",
     .subcommands = kAgentCommands},
    {.name = "claude",
     .about = "Install and run the Claude Code KestrelFin coach hooks",
     .subcommands = kClaudeCommands},
    {.name = "import",
     .about = "Normalize external trace exports into KestrelFin traces, optionally auditing them",
     .args = kImportArgs},
    {.name = "verify",
     .about = "Verify a historical report against its trace and run manifest",
     .long_about =
         "Verify a historical report against its trace and run manifest.\n\nChecks the trace "
         "file hash against the manifest, and - for hermetic bag-of-words runs - re-scores the "
         "trace with the manifest's exact configuration and compares every metric. Exit 0 = "
         "verified.\n\nFor evidence bundles (zip files produced by `export --bundle`), the trace "
         "argument is optional - the bundle contains the trace internally.\n\nGate semantics: "
         "exit 0 = verified; exit 1 = tamper/mismatch (signature invalid, trace-hash mismatch, "
         "or re-score divergence); exit 2 = error.",
     .args = kVerifyArgs},
    {.name = "list", .about = "List all stored traces in the current session", .args = kListArgs},
    {.name = "compare",
     .about = "Compare two trace files: TAS delta, per-metric breakdown, regression detection",
     .long_about = "Compare two trace files: TAS delta, per-metric breakdown, regression "
                   "detection.\n\nReturns exit code 1 if any metric regresses by more than the "
                   "configured threshold.",
     .args = kCompareArgs},
    {.name = "cost",
     .about = "Project monthly and annual costs at a given run volume ",
     .long_about = "Project monthly and annual costs at a given run volume .\n\nProvide one or "
                   "more trace files. Each file contributes one data point.",
     .args = kCostArgs},
    {.name = "simulate",
     .about = "Simulate removing or merging steps and project the TAS/token impact",
     .args = kSimulateArgs},
    {.name = "apply",
     .about = "Apply safe fix patches from an audit JSON onto a target prompt file",
     .long_about =
         "Apply safe fix patches from an audit JSON onto a target prompt file.\n\nBy default "
         "only \"safe\" patches (system_prompt-only, non-functional) are applied: "
         "hedge_reduction, verbosity_reduction, caveman_prompt_insert, reformulation_guard, "
         "goal_anchor. Pass `--all` to apply every fix in the file.\n\nThe input JSON may be "
         "either a raw `[Fix, ...]` array or a full audit report (output of `kestrelfin audit "
         "--format json`).",
     .args = kApplyArgs},
    {.name = "bench",
     .about = "Benchmark actual savings between a before and after trace",
     .long_about = "Benchmark actual savings between a before and after trace.\n\nReports "
                   "measured token and TAS deltas and - if the fixes JSON from the baseline audit "
                   "is supplied - compares those measured savings against the fixes' "
                   "`estimated_token_savings` so you can validate the recommendation.",
     .args = kBenchArgs},
    {.name = "optimize",
     .about = "Optimize a trace with TRICE, or rewrite a system prompt with the legacy LLM "
              "optimizer",
     .long_about =
         "Optimize a trace with TRICE, or rewrite a system prompt with the legacy LLM "
         "optimizer.\n\nAudits the trace, identifies the top waste patterns, then iteratively "
         "asks the configured LLM to produce a tighter system prompt.  After each iteration the "
         "simulator projects the TAS improvement; the loop stops early when the target is met or "
         "the iteration cap is reached.\n\nRequires LLM credentials - see `kestrelfin-semantic` "
         "docs for env vars: OPENAI_API_KEY  /  ANTHROPIC_API_KEY  /  KESTRELFIN_LLM_*",
     .args = kOptimizeArgs},
    {.name = "replay",
     .about = "Replay a TRICE context policy against a recorded trace",
     .args = kReplayArgs},
    {.name = "export",
     .about = "Export a report to an observability platform or webhook",
     .args = kExportArgs},
    {.name = "keygen",
     .about = "Generate an Ed25519 keypair for cryptographic report signing",
     .long_about =
         "Generate an Ed25519 keypair for cryptographic report signing.\n\nPrints "
         "KESTRELFIN_SIGNING_KEY (private, keep secret) and KESTRELFIN_VERIFY_KEY (public, safe "
         "to distribute) to stdout.\n\nTo sign every audit: export KESTRELFIN_SIGNING_KEY=<key> "
         "To verify a signed report: kestrelfin verify report.json trace.json"},
    {.name = "serve",
     .about = "Start the KestrelFin HTTP server (REST API + dashboard)",
     .long_about =
         "Start the KestrelFin HTTP server (REST API + dashboard).\n\nAlias for the "
         "`kestrelfin-server` binary. POST a native trace to /api/audit or OTLP/HTTP JSON to "
         "/v1/traces. Set KESTRELFIN_API_TOKEN to require `Authorization: Bearer <token>` on "
         "protected routes - mandatory before exposing a non-loopback bind address. "
         "KESTRELFIN_OTLP_SPOOL_DIR selects the durable local-redacted OTLP receipt directory.",
     .args = kServeArgs},
};

// A macro and not a constant, because the long text below joins it to further string literals, and
// only literals can be joined that way at compile time. It is undefined again right after its last
// use.
#define KF_TAGLINE                                      \
  "The token-efficiency score for AI agents. Audit reasoning traces and eliminate token waste."

// The root of the tree, whose subcommands are the table above. Its exit codes are a contract with
// scripts: 1 is kept for a gate that failed and 2 for errors, and Cli::from_command_line follows
// it by giving 2 when the extraction fails. A change of a code must be made in both places.
constexpr CommandSpec kCli = {
    .name = kProgramName,
    .about = KF_TAGLINE,
    .long_about = KF_TAGLINE
    "\n\nExit codes:\n"
    "  0  success - the command ran (an audit completed; any gate that was set passed)\n"
    "  1  gate failure - an explicit gate failed: audit/compare --threshold, compare "
    "regression, or verify tamper/mismatch\n"
    "  2  error - bad input, IO, or parse failure (distinct from a failed gate)",
    .subcommands = kCommands,
    .version = kToolVersion,
};

#undef KF_TAGLINE

}  // namespace

// Returns the same constant object on each call. It is built at compile time and lives as long as
// the program, so the name views that the extraction collects into its paths stay valid, and it
// can be used at any point of startup.
const CommandSpec& cli_definition() { return kCli; }

}  // namespace kf::cli
