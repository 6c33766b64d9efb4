#include "cli/dispatcher.h"

#include <utility>
#include <variant>

#include "cli/agent/agent_dispatcher.h"
#include "cli/apply.h"
#include "cli/args/cli_command.h"
#include "cli/audit.h"
#include "cli/bench_command.h"
#include "cli/claude/claude_commands.h"
#include "cli/compare.h"
#include "cli/cost.h"
#include "cli/export.h"
#include "cli/import.h"
#include "cli/keygen.h"
#include "cli/list.h"
#include "cli/prompt_optimizer.h"
#include "cli/serve.h"
#include "cli/simulate.h"
#include "cli/trice_commands.h"
#include "cli/verify.h"

namespace kf::cli {
namespace {

// Runs a command of a plain-text report; asked for as Markdown, its standard
// output goes out in a fenced code block, so that a rendered comment shows
// the text as it prints (closed also when the command fails after printing).
template <class Command, class Run>
CommandOutcome run_text_report(Command& command, Console& console, Run run) {
  if (command.format != ReportFormat::Markdown) return run(command, console);
  console.begin_fence();
  CommandOutcome outcome = run(command, console);
  console.end_fence();
  return outcome;
}

// One arm per command; each is a single call, so that a command's
// implementation replaces exactly its line.
struct Arms {
  Console& console;

  CommandOutcome operator()(CliCommand::Audit& audit) {
    return run_text_report(audit, console, run_audit_command);
  }
  CommandOutcome operator()(CliCommand::Agent& c) {
    return run_agent_subcommand(c.command, console);
  }
  CommandOutcome operator()(CliCommand::Claude& c) {
    return run_claude_command(c.command, console);
  }
  CommandOutcome operator()(CliCommand::ImportTrace& c) { return run_import(c, console); }
  CommandOutcome operator()(CliCommand::Verify& c) {
    return run_verify(c.report, c.trace, c.format, console);
  }
  CommandOutcome operator()(CliCommand::List& c) { return run_text_report(c, console, run_list); }
  CommandOutcome operator()(CliCommand::Compare& c) {
    return run_text_report(c, console, run_compare);
  }
  CommandOutcome operator()(CliCommand::Cost& c) { return run_text_report(c, console, run_cost); }
  CommandOutcome operator()(CliCommand::Simulate& c) {
    return run_text_report(c, console, run_simulate);
  }
  CommandOutcome operator()(CliCommand::Apply& c) { return run_apply(c, console); }
  CommandOutcome operator()(CliCommand::Bench& c) { return run_text_report(c, console, run_bench); }
  CommandOutcome operator()(CliCommand::Optimize& c) {
    if (!takes_trice_road(c)) return run_legacy_optimize(c, console);
    return run_optimize_trice(c, console);
  }
  CommandOutcome operator()(CliCommand::Replay& c) { return run_replay(c, console); }
  CommandOutcome operator()(CliCommand::Export& c) { return run_export_command(c, console); }
  CommandOutcome operator()(CliCommand::Keygen&) {
    if (auto st = run_keygen(console); !st) return fail(std::move(st.error()));
    return std::nullopt;
  }
  CommandOutcome operator()(CliCommand::Serve& c) { return run_serve(c, console); }
};

}  // namespace

CommandOutcome run_cli(std::span<const std::string> args, Console& console) {
  auto cli = Cli::from_command_line(args);
  if (!cli) {
    const ParseExit& exit = cli.error();
    if (exit.exit_code == 0) {
      console.out(exit.text);
    } else {
      console.err(exit.text);
    }
    return exit.exit_code;
  }
  // The command record is released when the arm returns.
  CliCommand command = std::move(cli->command);
  return std::visit(Arms{console}, command.value);
}

}  // namespace kf::cli
