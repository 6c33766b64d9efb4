#include "cli/agent/agent_run.h"

#include <signal.h>

#include "cli/args/arg_parser.h"
#include "core/json/json_writer.h"
#include "core/text/format.h"
#include "hosts/agent_policy.h"
#include "platform/child_process.h"
#include "platform/paths.h"

namespace kf::cli {
namespace {

// A program name between double quotes, with backslash escapes for quotes,
// backslashes and control characters.
std::string quoted_program(std::string_view name) { return text::debug_quoted(utf8_lossy(name)); }

// Ignores SIGINT and SIGQUIT while a child runs, as system(3) does, so that
// Ctrl-C ends the child but not the run, whose stop is still recorded.
class InterruptsIgnored {
 public:
  InterruptsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved_int_);
    sigaction(SIGQUIT, &ignore, &saved_quit_);
  }
  ~InterruptsIgnored() {
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
  }
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};
};

platform::EnvChanges child_context_env(const RunContext& c) {
  return {{std::string(hosts::kRunIdVar), c.run_id},
          {std::string(hosts::kParentAgentIdVar), c.parent_agent_id},
          {std::string(hosts::kAgentIdVar), c.agent_id},
          {std::string(hosts::kPolicyVar), c.policy},
          {std::string(hosts::kSessionIdVar), c.session_id},
          {std::string(hosts::kTraceIdVar), c.trace_id},
          {std::string(hosts::kParentSpanIdVar), c.parent_span_id},
          {std::string(hosts::kTraceparentVar), c.traceparent},
          {std::string(hosts::kTraceparentLowerVar), c.traceparent}};
}

platform::EnvChanges wrapper_hook_env(const RunContext& c) {
  return {{std::string(hosts::kRunIdVar), c.run_id},
          {std::string(hosts::kAgentIdVar), c.agent_id},
          {std::string(hosts::kParentAgentIdVar), c.parent_agent_id},
          {std::string(hosts::kPolicyVar), c.policy},
          {std::string(hosts::kTraceIdVar), c.trace_id},
          {std::string(hosts::kParentSpanIdVar), c.parent_span_id},
          {std::string(hosts::kSessionIdVar), c.session_id},
          {std::string(hosts::kTraceparentVar), c.traceparent}};
}

}  // namespace

std::string wrapper_hook_input(const RunContext& context, std::optional<int> exit_code) {
  JsonValue input = JsonValue::object();
  input["agent_id"] = context.agent_id;
  input["exit_code"] = exit_code ? JsonValue(*exit_code) : JsonValue(nullptr);
  input["parent_agent_id"] = context.parent_agent_id;
  input["run_id"] = context.run_id;
  input["session_id"] = context.session_id;
  return json::to_compact_text(input);
}

namespace {

// Runs `agent hook --host generic --event EVENT` of this executable with the
// context in its environment and the wrapper input on its standard input
// (standard output discarded), and waits for it. Never fails the run: a hook
// that cannot be started or waited for gives "KestrelFin wrapper hook
// warning: ..." on standard error; without the executable's path nothing
// runs.
void run_wrapper_hook(HookEvent event, const RunContext& context, std::optional<int> exit_code,
                      Console& console) {
  auto exe = platform::executable_path();
  if (!exe) return;
  platform::ChildSpec spec;
  spec.argv = {*exe, "agent", "hook", "--host", "generic", "--event", std::string(as_str(event))};
  spec.env = wrapper_hook_env(context);
  spec.in = {platform::ChildStream::Kind::pipe};
  spec.out = {platform::ChildStream::Kind::null};
  console.flush();
  auto hook = platform::spawn_child(spec);
  if (!hook) {
    console.err_line("KestrelFin wrapper hook warning: " + hook.error().chained());
    return;
  }
  // A hook that leaves its input unread (mode off) closes the pipe early;
  // the failed write then just ends the writing.
  (void)hook->write_input(wrapper_hook_input(context, exit_code));
  hook->close_input();
  if (auto ended = hook->wait(); !ended) {
    console.err_line("KestrelFin wrapper hook warning: " + ended.error().chained());
  }
}

}  // namespace

Result<int> run_agent_command(const std::vector<std::string>& command, Console& console) {
  if (command.empty()) return fail("agent run requires a command after `--`");
  // A hook or child that exits without reading must not end this process.
  ::signal(SIGPIPE, SIG_IGN);

  RunContext context;
  context.run_id = hosts::read_env_var(hosts::kRunIdVar).value_or(hosts::generate_id("run"));
  auto parent = hosts::read_env_var(hosts::kAgentIdVar);
  if (!parent) parent = hosts::read_env_var(hosts::kParentAgentIdVar);
  context.parent_agent_id = parent ? std::move(*parent) : hosts::generate_id("agent");
  context.agent_id = hosts::generate_id("agent");

  auto project_policy = hosts::project_policy_path();
  if (!project_policy) return fail(std::move(project_policy.error()));
  context.policy = hosts::read_env_var(hosts::kPolicyVar).value_or(*project_policy);

  auto traceparent = hosts::read_env_var(hosts::kTraceparentLowerVar);
  if (!traceparent) traceparent = hosts::read_env_var(hosts::kTraceparentVar);
  context.traceparent = traceparent ? std::move(*traceparent) : hosts::new_traceparent();
  auto ids = hosts::parse_traceparent(context.traceparent);
  if (!ids) return fail(std::move(ids.error()));
  context.trace_id = std::move(ids->first);
  context.parent_span_id = std::move(ids->second);
  context.session_id =
      hosts::read_env_var(hosts::kSessionIdVar).value_or(hosts::generate_id("session"));

  run_wrapper_hook(HookEvent::SessionStart, context, std::nullopt, console);

  platform::ChildSpec spec;
  spec.argv = command;
  spec.env = child_context_env(context);
  console.flush();
  int exit_code = 0;
  {
    const InterruptsIgnored ignored;
    auto child = platform::spawn_child(spec);
    Result<int> ended = child ? child->wait() : Result<int>(std::unexpected(child.error()));
    if (!ended) {
      return fail(Error::with_cause("failed to start child command " + quoted_program(command[0]),
                                    ended.error()));
    }
    exit_code = *ended;
  }

  run_wrapper_hook(HookEvent::Stop, context, exit_code, console);
  return exit_code;
}

}  // namespace kf::cli
