// The record of one parsed command line: one variant per subcommand, each
// field named by the argument that fills it, and the extraction of a parse
// result into it. The member defaults equal the command-line defaults, so a
// caller that builds a record by hand gets what an empty command line gives.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.h"
#include "cli/value_lists.h"
#include "hosts/agent_enums.h"
#include "hosts/hook_event.h"

namespace kf::cli {

using hosts::AgentHost;
using hosts::AgentMode;
using hosts::AgentScope;
using hosts::HookEvent;

// The subcommands of `agent`.
struct AgentCommand {
  struct Doctor {
    TextJson format = TextJson::Text;
    friend bool operator==(const Doctor&, const Doctor&) = default;
  };
  struct Install {
    AgentHost host = AgentHost::Auto;
    AgentScope scope = AgentScope::Project;
    AgentMode mode = AgentMode::Coach;
    bool dry_run = false;
    TextJson format = TextJson::Text;
    friend bool operator==(const Install&, const Install&) = default;
  };
  struct Status {
    AgentHost host = AgentHost::Auto;
    AgentScope scope = AgentScope::Project;
    TextJson format = TextJson::Text;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Uninstall {
    AgentHost host = AgentHost::Auto;
    AgentScope scope = AgentScope::Project;
    bool dry_run = false;
    TextJson format = TextJson::Text;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
  };
  struct Run {
    // The child command exactly as the operating system passed it.
    std::vector<std::string> command;
    friend bool operator==(const Run&, const Run&) = default;
  };
  struct Hook {
    AgentHost host = AgentHost::Generic;
    HookEvent event = HookEvent::SessionStart;
    friend bool operator==(const Hook&, const Hook&) = default;
  };
  struct VerifyReceipt {
    std::string receipt;
    std::optional<std::string> verify_key;
    TextJson format = TextJson::Text;
    friend bool operator==(const VerifyReceipt&, const VerifyReceipt&) = default;
  };

  std::variant<Doctor, Install, Status, Uninstall, Run, Hook, VerifyReceipt> value;

  // Reads the matches of `agent`; `path` names the commands down to `agent`.
  static std::expected<AgentCommand, UsageError> from_parse_result(
      ArgMatches& matches, std::vector<std::string_view> path);

  friend bool operator==(const AgentCommand&, const AgentCommand&) = default;
};

// The subcommands of `claude hook`.
struct ClaudeHookCommand {
  struct SessionEnd {
    CoachMode mode = CoachMode::Coach;
    friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
  };
  struct SessionStart {
    friend bool operator==(const SessionStart&, const SessionStart&) = default;
  };

  std::variant<SessionEnd, SessionStart> value;

  static std::expected<ClaudeHookCommand, UsageError> from_parse_result(
      ArgMatches& matches, std::vector<std::string_view> path);

  friend bool operator==(const ClaudeHookCommand&, const ClaudeHookCommand&) = default;
};

// The subcommands of `claude`.
struct ClaudeCommand {
  struct Install {
    ClaudeSettingsScope scope = ClaudeSettingsScope::Local;
    CoachMode mode = CoachMode::Coach;
    bool with_skill = false;
    friend bool operator==(const Install&, const Install&) = default;
  };
  struct Uninstall {
    ClaudeSettingsScope scope = ClaudeSettingsScope::Local;
    bool with_skill = false;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
  };
  struct Convert {
    std::string transcript;
    std::optional<std::string> out;
    friend bool operator==(const Convert&, const Convert&) = default;
  };
  struct Hook {
    ClaudeHookCommand command;
    friend bool operator==(const Hook&, const Hook&) = default;
  };

  std::variant<Install, Uninstall, Convert, Hook> value;

  static std::expected<ClaudeCommand, UsageError> from_parse_result(
      ArgMatches& matches, std::vector<std::string_view> path);

  friend bool operator==(const ClaudeCommand&, const ClaudeCommand&) = default;
};

// The subcommands of `kestrelfin`, in the order of the help.
struct CliCommand {
  struct Audit {
    std::vector<std::string> files;
    OutputFormat format = OutputFormat::Markdown;
    std::optional<double> threshold;
    TraceFormatArg trace_format = TraceFormatArg::Auto;
    double cost_per_million = 3.0;
    bool store = true;
    bool hermetic = false;
    bool enhanced = false;
    std::optional<std::string> weights;
    std::uint64_t min_steps = 5;
    friend bool operator==(const Audit&, const Audit&) = default;
  };
  struct Agent {
    AgentCommand command;
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  struct Claude {
    ClaudeCommand command;
    friend bool operator==(const Claude&, const Claude&) = default;
  };
  struct ImportTrace {
    std::vector<std::string> inputs;
    TraceFormatArg source_format = TraceFormatArg::Auto;
    std::optional<std::string> out;
    bool audit = false;
    friend bool operator==(const ImportTrace&, const ImportTrace&) = default;
  };
  struct Verify {
    std::string report;
    std::optional<std::string> trace;
    TextJson format = TextJson::Text;
    friend bool operator==(const Verify&, const Verify&) = default;
  };
  struct List {
    std::optional<std::string> agent;
    OutputFormat format = OutputFormat::Markdown;
    friend bool operator==(const List&, const List&) = default;
  };
  struct Compare {
    std::string baseline;
    std::string target;
    OutputFormat format = OutputFormat::Markdown;
    double regression_threshold = 10.0;
    friend bool operator==(const Compare&, const Compare&) = default;
  };
  struct Cost {
    std::vector<std::string> files;
    std::uint32_t runs = 50000;
    std::optional<double> input_cost;
    std::optional<double> output_cost;
    ProviderPreset provider = ProviderPreset::AnthropicClaude35Sonnet;
    OutputFormat format = OutputFormat::Markdown;
    friend bool operator==(const Cost&, const Cost&) = default;
  };
  struct Simulate {
    std::string file;
    std::vector<std::uint32_t> remove;
    std::vector<std::uint32_t> merge;
    OutputFormat format = OutputFormat::Markdown;
    friend bool operator==(const Simulate&, const Simulate&) = default;
  };
  struct Apply {
    std::string fixes;
    std::string to;
    bool all = false;
    bool force = false;
    bool dry_run = false;
    friend bool operator==(const Apply&, const Apply&) = default;
  };
  struct Bench {
    std::string before;
    std::string after;
    std::optional<std::string> fixes;
    OutputFormat format = OutputFormat::Markdown;
    friend bool operator==(const Bench&, const Bench&) = default;
  };
  struct Optimize {
    std::optional<std::string> file;
    std::optional<std::string> trace;
    double budget_ratio = 0.40;
    std::optional<std::string> out;
    std::optional<std::string> system_prompt;
    std::optional<std::string> output;
    std::uint8_t iterations = 3;
    double target_tas = 85.0;
    OutputFormat format = OutputFormat::Markdown;
    friend bool operator==(const Optimize&, const Optimize&) = default;
  };
  struct Replay {
    std::string trace;
    std::string policy;
    OutputFormat format = OutputFormat::Markdown;
    friend bool operator==(const Replay&, const Replay&) = default;
  };
  struct Export {
    std::string file;
    std::optional<std::string> otel;
    std::optional<std::string> webhook;
    bool print = false;
    OutputFormat format = OutputFormat::Markdown;
    std::optional<std::string> bundle;
    friend bool operator==(const Export&, const Export&) = default;
  };
  struct Keygen {
    friend bool operator==(const Keygen&, const Keygen&) = default;
  };
  struct Serve {
    std::uint16_t port = 8080;
    std::string bind = "127.0.0.1";
    std::optional<std::string> db;
    friend bool operator==(const Serve&, const Serve&) = default;
  };

  std::variant<Audit, Agent, Claude, ImportTrace, Verify, List, Compare, Cost, Simulate, Apply,
               Bench, Optimize, Replay, Export, Keygen, Serve>
      value;

  // Reads the matches of the top-level command. Fails with "a subcommand is
  // required but one was not provided", "the subcommand '{}' wasn't
  // recognized" or "the following required argument was not provided: {id}";
  // the parser never hands over matches that reach these.
  static std::expected<CliCommand, UsageError> from_parse_result(ArgMatches& matches);

  friend bool operator==(const CliCommand&, const CliCommand&) = default;
};

// The parsed command line.
struct Cli {
  CliCommand command;

  // The command definition of the whole tree.
  static const CommandSpec& definition();

  // Parses `args` (the arguments after the program name) into a Cli. Help,
  // version and every rejection (usage errors, extraction errors formatted
  // against a fresh definition) come back as the text to print and the exit
  // code to end with.
  static std::expected<Cli, ParseExit> from_command_line(std::span<const std::string> args);
};

}  // namespace kf::cli
