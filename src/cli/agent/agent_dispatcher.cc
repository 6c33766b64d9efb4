#include "cli/agent/agent_dispatcher.h"

#include <signal.h>

#include <string>
#include <variant>

#include "cli/agent/agent_install.h"
#include "cli/agent/agent_run.h"
#include "cli/agent/agent_status.h"
#include "cli/agent/agent_uninstall.h"
#include "cli/agent/coach_advice.h"
#include "cli/agent/hook_completion.h"
#include "cli/agent/hook_recording.h"
#include "cli/agent/receipt_verification.h"
#include "core/json/json_writer.h"

namespace kf::cli {
namespace {

// Done (exit 0) when the command succeeded, else its error (exit 2).
CommandOutcome done_or_error(Status st) {
  if (!st) return fail(std::move(st.error()));
  return std::nullopt;
}

// `agent hook`: prepare the context, record when the policy captures
// automatically, warn about any failure, answer the host, exit 0.
CommandOutcome run_hook_arm(const AgentCommand::Hook& hook, Console& console) {
  // A host that closes our standard output early must not turn the hook's
  // exit 0 into a signal death.
  ::signal(SIGPIPE, SIG_IGN);
  auto context = prepare_hook_context();
  std::optional<Error> warning;
  bool recorded = false;
  if (!context) {
    warning = Error::with_cause("invalid KestrelFin policy", context.error());
  } else if (context->policy.captures_automatically()) {
    auto st = run_agent_hook(hook.host, hook.event, *context, console);
    if (st) {
      recorded = true;
    } else {
      warning = std::move(st.error());
    }
  }
  if (warning) console.err_line("KestrelFin agent hook warning: " + warning->chained());

  std::string coach;
  if (hook.event == HookEvent::SessionStart && recorded &&
      (context->policy.mode == AgentMode::Coach || context->policy.mode == AgentMode::Enforce)) {
    coach = build_coach_report(context->policy, context->root)
                .value_or(std::string(coach_banner_text()));
  }
  write_hook_reply(hook.host, hook.event, coach, console);
  return std::nullopt;
}

struct AgentArms {
  Console& console;

  CommandOutcome operator()(const AgentCommand::Doctor& doctor) {
    return done_or_error(run_agent_doctor(doctor.format, console));
  }
  CommandOutcome operator()(const AgentCommand::Install& install) {
    return done_or_error(install_agent_integration(install.host, install.scope, install.mode,
                                                   install.dry_run, install.format, console));
  }
  CommandOutcome operator()(const AgentCommand::Status& status) {
    return done_or_error(run_agent_status(status.host, status.scope, status.format, console));
  }
  CommandOutcome operator()(const AgentCommand::Uninstall& uninstall) {
    return done_or_error(uninstall_agent_integration(uninstall.host, uninstall.scope,
                                                     uninstall.dry_run, uninstall.format, console));
  }
  CommandOutcome operator()(const AgentCommand::Run& run) {
    auto code = run_agent_command(run.command, console);
    if (!code) return fail(std::move(code.error()));
    return std::optional<int>(*code);
  }
  CommandOutcome operator()(const AgentCommand::Hook& hook) { return run_hook_arm(hook, console); }
  CommandOutcome operator()(const AgentCommand::VerifyReceipt& verify) {
    return std::optional<int>(
        verify_run_receipt(verify.receipt, verify.verify_key, verify.format, console));
  }
};

}  // namespace

CommandOutcome run_agent_subcommand(const AgentCommand& command, Console& console) {
  return std::visit(AgentArms{console}, command.value);
}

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
