/*
 * Turns a matched command line into the typed record of the subcommand it names. Control goes down
 * the command tree: each level takes the matched subcommand, checks its name against the
 * definitions for that level and adds it to the path, then either fills a record through an
 * Extractor or passes the nested matches to the next level. A missing value does not stop the
 * reading; the first error is kept and comes out when the finished record is asked for. The ids
 * and value types used here must agree with the tables in cli_definition.cc.
 * Cli::from_command_line runs the parser first and then this extraction, and turns a failure of
 * either into a ParseExit.
 */
#include "cli/cli_command.h"

#include <utility>

#include "cli/cli_definition.h"

namespace kf::cli {
namespace {

// Reads the fields of one variant in declaration order. The first argument
// without a value decides the error; later reads return placeholders.
class Extractor {
 public:
  // Both arguments are kept by reference, so the Sub they belong to must outlive the extractor;
  // callers hold it in a local declared before the extractor.
  Extractor(ArgMatches& m, const std::vector<std::string_view>& path) : m_(m), path_(path) {}

  // Returns the argument's text whatever its kind and records an error when it is missing. The
  // bind address of serve, which is no path, is read this way too.
  std::string path_value(std::string_view id) {
    auto v = required(id);
    return v ? std::move(v->text) : std::string();
  }
  // A missing value is a normal result here and records no error, which suits arguments without a
  // default. The nullopt keeps "not given" apart from "given as empty text".
  std::optional<std::string> optional_text(std::string_view id) {
    auto v = m_.take_one(id);
    if (!v) return std::nullopt;
    return std::move(v->text);
  }
  // No values gives an empty list and no error, so an argument that needs at least one value has
  // to be marked required in its definition, as files is for cost but not for audit.
  std::vector<std::string> list(std::string_view id) {
    std::vector<std::string> out;
    for (ArgValue& v : m_.take_all(id)) out.push_back(std::move(v.text));
    return out;
  }
  // The integers are narrowed without a check, so an id read here must be defined with kind U32,
  // as remove and merge are.
  std::vector<std::uint32_t> u32_list(std::string_view id) {
    std::vector<std::uint32_t> out;
    for (const ArgValue& v : m_.take_all(id)) out.push_back(static_cast<std::uint32_t>(v.integer));
    return out;
  }
  // A missing value also gives false but records an error as well, so the matches must hold a
  // value even for a flag that was not typed.
  bool boolean(std::string_view id) {
    auto v = required(id);
    return v && v->flag;
  }
  double f64(std::string_view id) {
    auto v = required(id);
    return v ? v->number : 0.0;
  }
  std::optional<double> optional_f64(std::string_view id) {
    auto v = m_.take_one(id);
    if (!v) return std::nullopt;
    return v->number;
  }
  template <class T>
  T unsigned_int(std::string_view id) {
    auto v = required(id);
    // The cast does not check the range, so T has to fit the kind in the definition: iterations is
    // U8 there and std::uint8_t here. With a wider kind, 300 would arrive as 300 - 256 = 44.
    return v ? static_cast<T>(v->integer) : T{};
  }
  template <class E>
  E choice(std::string_view id) {
    auto v = required(id);
    // The number of the choice is cast straight to E, so E must be the enum whose texts the
    // definition lists, with its enumerators numbered as those texts are. The id format, for
    // instance, needs TextJson under verify but OutputFormat under audit.
    return v ? static_cast<E>(v->choice) : E{};
  }

  // Gives either the record or the first recorded error, in which case the partly filled record is
  // dropped. Call it once and after the last read: it moves the error out, and a value missed
  // later would go unreported.
  template <class T>
  std::expected<T, UsageError> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  std::optional<ArgValue> required(std::string_view id) {
    auto v = m_.take_one(id);
    // Only the first miss is recorded. If both baseline and target were absent, compare would name
    // baseline, because that field is read first.
    if (!v && !error_) {
      error_ = UsageError{path_,
                          "the following required argument was not provided: " + std::string(id),
                          std::nullopt, true};
    }
    return v;
  }

  ArgMatches& m_;
  const std::vector<std::string_view>& path_;
  std::optional<UsageError> error_;
};

UsageError missing_subcommand(const std::vector<std::string_view>& path) {
  return UsageError{path, "a subcommand is required but one was not provided", std::nullopt, true};
}

UsageError unrecognized(const std::vector<std::string_view>& path, std::string_view name) {
  return UsageError{path, "the subcommand '" + std::string(name) + "' wasn't recognized",
                    std::nullopt, true};
}

// The matched subcommand's name and matches, with the path extended by it.
struct Sub {
  std::string name;
  ArgMatches matches;
  std::vector<std::string_view> path;
};

std::expected<Sub, UsageError> take_sub(ArgMatches& m, const std::vector<std::string_view>& path,
                                        std::span<const CommandSpec> commands) {
  if (!m.subcommand_name()) return std::unexpected(missing_subcommand(path));
  // Braced initializers are evaluated from left to right, so the name is copied before
  // take_subcommand changes the matches.
  Sub sub{*m.subcommand_name(), m.take_subcommand(), path};
  for (const CommandSpec& c : commands) {
    if (c.name == sub.name) {
      // The path gets the view of the name in the definition table, not one of sub.name: that
      // string moves with the Sub, and a view of it could be left dangling.
      sub.path.push_back(c.name);
      return sub;
    }
  }
  return std::unexpected(unrecognized(path, sub.name));
}

// Looks up the children of the command that the path leads to, such as {"claude", "hook"}. A path
// that leads nowhere gives an empty span, with which take_sub reports any name as unrecognized.
std::span<const CommandSpec> subcommands_at(std::span<const std::string_view> path) {
  const CommandSpec* cmd = find_command(cli_definition(), path);
  return cmd == nullptr ? std::span<const CommandSpec>{} : cmd->subcommands;
}

// Carries an error over unchanged or puts the record into the command's variant. Callers name
// Variant, while T is deduced from the result of finish.
template <class Variant, class T>
std::expected<Variant, UsageError> wrap(std::expected<T, UsageError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Variant{std::move(*r)};
}

}  // namespace

std::expected<AgentCommand, UsageError> AgentCommand::from_parse_result(
    ArgMatches& matches, std::vector<std::string_view> path) {
  auto sub = take_sub(matches, path, subcommands_at(path));
  if (!sub) return std::unexpected(std::move(sub.error()));
  Extractor x(sub->matches, sub->path);
  const std::string& name = sub->name;
  if (name == "doctor") {
    Doctor d;
    d.format = x.choice<TextJson>("format");
    return wrap<AgentCommand>(x.finish(d));
  }
  if (name == "install") {
    Install c;
    c.host = x.choice<AgentHost>("host");
    c.scope = x.choice<AgentScope>("scope");
    c.mode = x.choice<AgentMode>("mode");
    c.dry_run = x.boolean("dry_run");
    c.format = x.choice<TextJson>("format");
    return wrap<AgentCommand>(x.finish(c));
  }
  if (name == "status") {
    Status c;
    c.host = x.choice<AgentHost>("host");
    c.scope = x.choice<AgentScope>("scope");
    c.format = x.choice<TextJson>("format");
    return wrap<AgentCommand>(x.finish(c));
  }
  if (name == "uninstall") {
    Uninstall c;
    c.host = x.choice<AgentHost>("host");
    c.scope = x.choice<AgentScope>("scope");
    c.dry_run = x.boolean("dry_run");
    c.format = x.choice<TextJson>("format");
    return wrap<AgentCommand>(x.finish(c));
  }
  if (name == "run") {
    Run c;
    c.command = x.list("command");
    return wrap<AgentCommand>(x.finish(c));
  }
  if (name == "hook") {
    Hook c;
    c.host = x.choice<AgentHost>("host");
    c.event = x.choice<HookEvent>("event");
    return wrap<AgentCommand>(x.finish(c));
  }
  // take_sub lets through only names from the definition table, so what remains here is
  // verify-receipt. A new agent subcommand needs its own branch above, or its matches would be
  // read as a receipt check.
  VerifyReceipt c;
  c.receipt = x.path_value("receipt");
  c.verify_key = x.optional_text("verify_key");
  c.format = x.choice<TextJson>("format");
  return wrap<AgentCommand>(x.finish(c));
}

std::expected<ClaudeHookCommand, UsageError> ClaudeHookCommand::from_parse_result(
    ArgMatches& matches, std::vector<std::string_view> path) {
  auto sub = take_sub(matches, path, subcommands_at(path));
  if (!sub) return std::unexpected(std::move(sub.error()));
  Extractor x(sub->matches, sub->path);
  if (sub->name == "session-end") {
    SessionEnd c;
    c.mode = x.choice<CoachMode>("mode");
    return wrap<ClaudeHookCommand>(x.finish(c));
  }
  // The one name left is session-start, which has no arguments, so the extractor is not used.
  return ClaudeHookCommand{SessionStart{}};
}

std::expected<ClaudeCommand, UsageError> ClaudeCommand::from_parse_result(
    ArgMatches& matches, std::vector<std::string_view> path) {
  auto sub = take_sub(matches, path, subcommands_at(path));
  if (!sub) return std::unexpected(std::move(sub.error()));
  Extractor x(sub->matches, sub->path);
  const std::string& name = sub->name;
  if (name == "install") {
    Install c;
    c.scope = x.choice<ClaudeSettingsScope>("scope");
    c.mode = x.choice<CoachMode>("mode");
    c.with_skill = x.boolean("with_skill");
    return wrap<ClaudeCommand>(x.finish(c));
  }
  if (name == "uninstall") {
    Uninstall c;
    c.scope = x.choice<ClaudeSettingsScope>("scope");
    c.with_skill = x.boolean("with_skill");
    return wrap<ClaudeCommand>(x.finish(c));
  }
  if (name == "convert") {
    Convert c;
    c.transcript = x.path_value("transcript");
    c.out = x.optional_text("out");
    return wrap<ClaudeCommand>(x.finish(c));
  }
  // The remaining name is hook, which has subcommands instead of arguments of its own. Its matches
  // and the path, now {"claude", "hook"}, go one level further down.
  auto hook = ClaudeHookCommand::from_parse_result(sub->matches, sub->path);
  if (!hook) return std::unexpected(std::move(hook.error()));
  return ClaudeCommand{Hook{std::move(*hook)}};
}

std::expected<CliCommand, UsageError> CliCommand::from_parse_result(ArgMatches& matches) {
  // The path starts empty and leaves out the program name, so after this call it is, for example,
  // {"agent"}, the form in which the nested extraction looks up its own subcommands.
  auto sub = take_sub(matches, {}, cli_definition().subcommands);
  if (!sub) return std::unexpected(std::move(sub.error()));
  Extractor x(sub->matches, sub->path);
  const std::string& name = sub->name;
  if (name == "audit") {
    Audit c;
    c.files = x.list("files");
    c.format = x.choice<OutputFormat>("format");
    c.threshold = x.optional_f64("threshold");
    c.trace_format = x.choice<TraceFormatArg>("trace_format");
    c.cost_per_million = x.f64("cost_per_million");
    c.store = x.boolean("store");
    c.hermetic = x.boolean("hermetic");
    c.enhanced = x.boolean("enhanced");
    c.weights = x.optional_text("weights");
    c.min_steps = x.unsigned_int<std::uint64_t>("min_steps");
    return wrap<CliCommand>(x.finish(std::move(c)));
  }
  if (name == "agent") {
    auto agent = AgentCommand::from_parse_result(sub->matches, sub->path);
    if (!agent) return std::unexpected(std::move(agent.error()));
    return CliCommand{Agent{std::move(*agent)}};
  }
  if (name == "claude") {
    auto claude = ClaudeCommand::from_parse_result(sub->matches, sub->path);
    if (!claude) return std::unexpected(std::move(claude.error()));
    return CliCommand{Claude{std::move(*claude)}};
  }
  if (name == "import") {
    ImportTrace c;
    c.inputs = x.list("inputs");
    c.source_format = x.choice<TraceFormatArg>("source_format");
    c.out = x.optional_text("out");
    c.audit = x.boolean("audit");
    return wrap<CliCommand>(x.finish(std::move(c)));
  }
  if (name == "verify") {
    Verify c;
    c.report = x.path_value("report");
    c.trace = x.optional_text("trace");
    c.format = x.choice<TextJson>("format");
    return wrap<CliCommand>(x.finish(std::move(c)));
  }
  if (name == "list") {
    List c;
    c.agent = x.optional_text("agent");
    c.format = x.choice<OutputFormat>("format");
    return wrap<CliCommand>(x.finish(std::move(c)));
  }
  if (name == "compare") {
    Compare c;
    c.baseline = x.path_value("baseline");
    c.target = x.path_value("target");
    c.format = x.choice<OutputFormat>("format");
    c.regression_threshold = x.f64("regression_threshold");
    return wrap<CliCommand>(x.finish(std::move(c)));
  }
  if (name == "cost") {
    Cost c;
    c.files = x.list("files");
    c.runs = x.unsigned_int<std::uint32_t>("runs");
    c.input_cost = x.optional_f64("input_cost");
    c.output_cost = x.optional_f64("output_cost");
    c.provider = x.choice<ProviderPreset>("provider");
    c.format = x.choice<OutputFormat>("format");
    return wrap<CliCommand>(x.finish(std::move(c)));
  }
  if (name == "simulate") {
    Simulate c;
    c.file = x.path_value("file");
    c.remove = x.u32_list("remove");
    c.merge = x.u32_list("merge");
    c.format = x.choice<OutputFormat>("format");
    return wrap<CliCommand>(x.finish(std::move(c)));
  }
  if (name == "apply") {
    Apply c;
    c.fixes = x.path_value("fixes");
    c.to = x.path_value("to");
    c.all = x.boolean("all");
    c.force = x.boolean("force");
    c.dry_run = x.boolean("dry_run");
    return wrap<CliCommand>(x.finish(std::move(c)));
  }
  if (name == "bench") {
    Bench c;
    c.before = x.path_value("before");
    c.after = x.path_value("after");
    c.fixes = x.optional_text("fixes");
    c.format = x.choice<OutputFormat>("format");
    return wrap<CliCommand>(x.finish(std::move(c)));
  }
  if (name == "optimize") {
    Optimize c;
    c.file = x.optional_text("file");
    c.trace = x.optional_text("trace");
    c.budget_ratio = x.f64("budget_ratio");
    c.out = x.optional_text("out");
    c.system_prompt = x.optional_text("system_prompt");
    c.output = x.optional_text("output");
    c.iterations = x.unsigned_int<std::uint8_t>("iterations");
    c.target_tas = x.f64("target_tas");
    c.format = x.choice<OutputFormat>("format");
    return wrap<CliCommand>(x.finish(std::move(c)));
  }
  if (name == "replay") {
    Replay c;
    c.trace = x.path_value("trace");
    c.policy = x.path_value("policy");
    c.format = x.choice<OutputFormat>("format");
    return wrap<CliCommand>(x.finish(std::move(c)));
  }
  if (name == "export") {
    Export c;
    c.file = x.path_value("file");
    c.otel = x.optional_text("otel");
    c.webhook = x.optional_text("webhook");
    c.print = x.boolean("print");
    c.format = x.choice<OutputFormat>("format");
    c.bundle = x.optional_text("bundle");
    return wrap<CliCommand>(x.finish(std::move(c)));
  }
  if (name == "keygen") return CliCommand{Keygen{}};
  // Only serve is left at this point. As in the nested commands, a new top-level command must get
  // a branch before this one.
  Serve c;
  c.port = x.unsigned_int<std::uint16_t>("port");
  c.bind = x.path_value("bind");
  c.db = x.optional_text("db");
  return wrap<CliCommand>(x.finish(std::move(c)));
}

const CommandSpec& Cli::definition() { return cli_definition(); }

std::expected<Cli, ParseExit> Cli::from_command_line(std::span<const std::string> args) {
  auto matches = parse_args(definition(), args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto command = CliCommand::from_parse_result(*matches);
  if (!command) {
    // A failed extraction ends with exit code 2, the code the help text gives for errors, and its
    // message is rendered against the same definition the parser used.
    return std::unexpected(ParseExit{2, render_usage_error(definition(), command.error())});
  }
  return Cli{std::move(*command)};
}

}  // namespace kf::cli
