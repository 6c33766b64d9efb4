/*
 * Carries out a parsed agent subcommand and writes its result to the console. run_agent_subcommand
 * visits the command variant with AgentArms, whose overloads follow one of three paths. Reporting
 * commands fill an AgentReport and print it once they succeed; the run and receipt commands return
 * an explicit exit code; the hook command goes to run_hook_arm, which turns failures into warnings
 * instead of returning them.
 */
#include "cli/agent/agent_dispatcher.h"

#include <signal.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/agent/agent_run.h"
#include "core/json/json_writer.h"
#include "hosts/capture/hook_completion.h"
#include "hosts/capture/hook_recording.h"
#include "hosts/capture/receipt_verification.h"
#include "hosts/coach/coach_advice.h"
#include "hosts/setup/agent_install.h"
#include "hosts/setup/agent_status.h"
#include "hosts/setup/agent_uninstall.h"

namespace kf::cli {
namespace {

using hosts::AgentReport;

// A reporting command's report, filled by `run`, printed in `format`; or
// its error.
template <class Run>
CommandOutcome print_agent_report(Run run, TextJson format, Console& console) {
  AgentReport report;
  // A failed run returns here, so whatever it had already put into the report is not printed.
  if (auto st = run(report); !st) return fail(std::move(st.error()));
  return done_or_error(print_command_output(format, report.value, report.text, console));
}

// `agent hook`: prepare the context, read the input and record when the
// policy captures automatically, warn about any failure, answer the host,
// exit 0. The input stays unread when nothing is recorded.
CommandOutcome run_hook_arm(const AgentCommand::Hook& hook, Console& console) {
  // A host that closes our standard output early must not turn the hook's
  // exit 0 into a signal death.
  ::signal(SIGPIPE, SIG_IGN);
  auto context = hosts::prepare_hook_context();
  // Holds the one failure that stops recording, from the policy, the input or the hook itself; the
  // separate warnings list can be filled even when the hook succeeds.
  std::optional<Error> warning;
  bool recorded = false;
  if (!context) {
    warning = Error::with_cause("invalid KestrelFin policy", context.error());
  } else if (context->policy.captures_automatically()) {
    auto input = console.read_input();
    std::vector<std::string> warnings;
    Status st = input ? hosts::run_agent_hook(hook.host, hook.event, *context, *input, warnings)
                      : Status(fail(std::move(input.error())));
    for (const std::string& line : warnings) console.err_line(line);
    if (st) {
      recorded = true;
    } else {
      warning = std::move(st.error());
    }
  }
  if (warning) console.err_line("KestrelFin agent hook warning: " + warning->chained());

  std::string coach;
  // recorded becomes true only inside the branch where context holds a value, so it must be tested
  // before context is dereferenced here.
  if (hook.event == HookEvent::SessionStart && recorded &&
      (context->policy.mode == AgentMode::Coach || context->policy.mode == AgentMode::Enforce)) {
    // Without a report to show, the session still starts with the fixed banner text.
    coach = hosts::build_coach_report(context->policy, context->root)
                .value_or(std::string(hosts::coach_banner_text()));
  }
  // Reached after a failure too, with coach left empty; when hook_reply_line gives no value,
  // nothing is printed.
  if (auto reply = hosts::hook_reply_line(hook.host, hook.event, coach)) console.out_line(*reply);
  return std::nullopt;
}

// Visitor with an overload for each command kind; std::visit does not compile if the variant gains
// an alternative that no overload accepts.
struct AgentArms {
  Console& console;

  CommandOutcome operator()(const AgentCommand::Doctor& doctor) {
    return print_agent_report(hosts::run_agent_doctor, doctor.format, console);
  }
  CommandOutcome operator()(const AgentCommand::Install& c) {
    return print_agent_report(
        [&](AgentReport& r) {
          return hosts::install_agent_integration(c.host, c.scope, c.mode, c.dry_run, r);
        },
        c.format, console);
  }
  CommandOutcome operator()(const AgentCommand::Status& c) {
    return print_agent_report(
        [&](AgentReport& r) { return hosts::run_agent_status(c.host, c.scope, r); }, c.format,
        console);
  }
  CommandOutcome operator()(const AgentCommand::Uninstall& c) {
    return print_agent_report(
        [&](AgentReport& r) {
          return hosts::uninstall_agent_integration(c.host, c.scope, c.dry_run, r);
        },
        c.format, console);
  }
  CommandOutcome operator()(const AgentCommand::Run& run) {
    auto code = run_agent_command(run.command, console);
    if (!code) return fail(std::move(code.error()));
    // The command's own exit code is a successful outcome here, even when nonzero; only a failure
    // of run_agent_command itself becomes an error.
    return std::optional<int>(*code);
  }
  CommandOutcome operator()(const AgentCommand::Hook& hook) { return run_hook_arm(hook, console); }
  CommandOutcome operator()(const AgentCommand::VerifyReceipt& verify) {
    const hosts::ReceiptVerdict verdict =
        hosts::verify_run_receipt(verify.receipt, verify.verify_key);
    if (verify.format == TextJson::Json) {
      console.out_line(json::to_pretty_text(verdict.object));
    } else {
      console.out_line(verdict.line);
    }
    // A negative verdict is likewise no error: it is printed in full first, then reported through
    // the exit code.
    return std::optional<int>(verdict.exit_code);
  }
};

}  // namespace

CommandOutcome run_agent_subcommand(const AgentCommand& command, Console& console) {
  return std::visit(AgentArms{console}, command.value);
}

// The text form prints the caller's text as given and ignores value; the JSON form ignores text.
Status print_command_output(TextJson format, const JsonValue& value, std::string_view text,
                            Console& console) {
  if (format == TextJson::Json) {
    console.out_line(json::to_pretty_text(value));
  } else {
    console.out_line(text);
  }
  return {};
}

}  // namespace kf::cli
