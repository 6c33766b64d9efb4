// `agent run -- COMMAND...`: starts a child agent inside one recorded run.
// The child inherits the run context in its environment; the run's
// lifecycle is recorded by this executable's own `agent hook` as a generic
// host, once before the child starts (session-start) and once after it ends
// (stop, with its exit code). The command exits with the child's code.
// Thread-safety: one call per process; it changes signal dispositions while
// the child runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "hosts/capture/run_context.h"
#include "hosts/hook_event.h"
#include "platform/error.h"

namespace kf::cli {

using hosts::HookEvent;
using hosts::RunContext;

// Runs the command and returns its exit code (128 + n for a child ended by
// signal n). Fails with "agent run requires a command after `--`", "cannot
// determine current directory", "TRACEPARENT must be a valid W3C version 00
// trace context" (before any hook runs) or "failed to start child command
// {quoted program}" (the stop hook then does not run).
Result<int> run_agent_command(const std::vector<std::string>& command, Console& console);

// The wrapper hook input: {"agent_id","exit_code","parent_agent_id","run_id",
// "session_id"} compact, exit_code null when absent.
std::string wrapper_hook_input(const RunContext& context, std::optional<int> exit_code);

}  // namespace kf::cli
