// The KestrelFin command records: the record of one parsed command line, one
// variant per subcommand, each field the value of one argument. Each field's
// argument (its name, default, value list and help) is declared once, bound
// to the field, in the command table (cli_definition.cc); the parser's table,
// the help and the filling of these records all follow from it. A record's
// default constructor sets every field to its declared default, so a caller
// that builds a record by hand gets what an empty command line gives.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/arg_parser.h"
#include "cli/args/value_lists.h"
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
    Doctor();
    TextJson format;
    friend bool operator==(const Doctor&, const Doctor&) = default;
  };
  struct Install {
    Install();
    AgentHost host;
    AgentScope scope;
    AgentMode mode;
    bool dry_run;
    TextJson format;
    friend bool operator==(const Install&, const Install&) = default;
  };
  struct Status {
    Status();
    AgentHost host;
    AgentScope scope;
    TextJson format;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Uninstall {
    Uninstall();
    AgentHost host;
    AgentScope scope;
    bool dry_run;
    TextJson format;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
  };
  struct Run {
    Run();
    // The child command exactly as the operating system passed it.
    std::vector<std::string> command;
    friend bool operator==(const Run&, const Run&) = default;
  };
  struct Hook {
    Hook();
    AgentHost host;
    HookEvent event;
    friend bool operator==(const Hook&, const Hook&) = default;
  };
  struct VerifyReceipt {
    VerifyReceipt();
    std::string receipt;
    std::optional<std::string> verify_key;
    TextJson format;
    friend bool operator==(const VerifyReceipt&, const VerifyReceipt&) = default;
  };

  std::variant<Doctor, Install, Status, Uninstall, Run, Hook, VerifyReceipt> value;

  friend bool operator==(const AgentCommand&, const AgentCommand&) = default;
};

// The subcommands of `claude hook`.
struct ClaudeHookCommand {
  struct SessionEnd {
    SessionEnd();
    CoachMode mode;
    friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
  };
  struct SessionStart {
    friend bool operator==(const SessionStart&, const SessionStart&) = default;
  };

  std::variant<SessionEnd, SessionStart> value;

  friend bool operator==(const ClaudeHookCommand&, const ClaudeHookCommand&) = default;
};

// The subcommands of `claude`.
struct ClaudeCommand {
  struct Install {
    Install();
    ClaudeSettingsScope scope;
    CoachMode mode;
    bool with_skill;
    friend bool operator==(const Install&, const Install&) = default;
  };
  struct Uninstall {
    Uninstall();
    ClaudeSettingsScope scope;
    bool with_skill;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
  };
  struct Convert {
    Convert();
    std::string transcript;
    std::optional<std::string> out;
    friend bool operator==(const Convert&, const Convert&) = default;
  };
  struct Hook {
    ClaudeHookCommand command;
    friend bool operator==(const Hook&, const Hook&) = default;
  };

  std::variant<Install, Uninstall, Convert, Hook> value;

  friend bool operator==(const ClaudeCommand&, const ClaudeCommand&) = default;
};

// The subcommands of `kestrelfin`, in the order of the help.
struct CliCommand {
  struct Audit {
    Audit();
    std::vector<std::string> files;
    ReportFormat format;
    std::optional<double> threshold;
    TraceFormatArg trace_format;
    double cost_per_million;
    bool store;
    bool hermetic;
    bool enhanced;
    std::optional<std::string> weights;
    std::uint64_t min_steps;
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
    ImportTrace();
    std::vector<std::string> inputs;
    TraceFormatArg source_format;
    std::optional<std::string> out;
    bool audit;
    friend bool operator==(const ImportTrace&, const ImportTrace&) = default;
  };
  struct Verify {
    Verify();
    std::string report;
    std::optional<std::string> trace;
    TextJson format;
    friend bool operator==(const Verify&, const Verify&) = default;
  };
  struct List {
    List();
    std::optional<std::string> agent;
    ReportFormat format;
    friend bool operator==(const List&, const List&) = default;
  };
  struct Compare {
    Compare();
    std::string baseline;
    std::string target;
    ReportFormat format;
    double regression_threshold;
    friend bool operator==(const Compare&, const Compare&) = default;
  };
  struct Cost {
    Cost();
    std::vector<std::string> files;
    std::uint32_t runs;
    std::optional<double> input_cost;
    std::optional<double> output_cost;
    ProviderPreset provider;
    ReportFormat format;
    friend bool operator==(const Cost&, const Cost&) = default;
  };
  struct Simulate {
    Simulate();
    std::string file;
    std::vector<std::uint32_t> remove;
    std::vector<std::uint32_t> merge;
    ReportFormat format;
    friend bool operator==(const Simulate&, const Simulate&) = default;
  };
  struct Apply {
    Apply();
    std::string fixes;
    std::string to;
    bool all;
    bool force;
    bool dry_run;
    friend bool operator==(const Apply&, const Apply&) = default;
  };
  struct Bench {
    Bench();
    std::string before;
    std::string after;
    std::optional<std::string> fixes;
    ReportFormat format;
    friend bool operator==(const Bench&, const Bench&) = default;
  };
  struct Optimize {
    Optimize();
    std::optional<std::string> file;
    std::optional<std::string> trace;
    double budget_ratio;
    std::optional<std::string> out;
    std::optional<std::string> system_prompt;
    std::optional<std::string> output;
    std::uint8_t iterations;
    double target_tas;
    OutputFormat format;
    friend bool operator==(const Optimize&, const Optimize&) = default;
  };
  struct Replay {
    Replay();
    std::string trace;
    std::string policy;
    OutputFormat format;
    friend bool operator==(const Replay&, const Replay&) = default;
  };
  struct Export {
    Export();
    std::string file;
    std::optional<std::string> otel;
    std::optional<std::string> webhook;
    bool print;
    OutputFormat format;
    std::optional<std::string> bundle;
    friend bool operator==(const Export&, const Export&) = default;
  };
  struct Keygen {
    friend bool operator==(const Keygen&, const Keygen&) = default;
  };
  struct Serve {
    Serve();
    std::uint16_t port;
    std::string bind;
    std::optional<std::string> db;
    friend bool operator==(const Serve&, const Serve&) = default;
  };

  std::variant<Audit, Agent, Claude, ImportTrace, Verify, List, Compare, Cost, Simulate, Apply,
               Bench, Optimize, Replay, Export, Keygen, Serve>
      value;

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
