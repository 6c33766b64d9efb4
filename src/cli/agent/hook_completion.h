// What one hook event means for its run (`HookOutcome`: running, partial
// with one issue code, or completed with the transcript audit's figures) and
// the reply each host expects on standard output.
// Thread-safety: one call per hook process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/agent/agent_enums.h"
#include "cli/agent/agent_policy.h"
#include "cli/agent/hook_event.h"
#include "cli/agent/hook_input.h"
#include "cli/agent/scope_root.h"
#include "cli/console.h"
#include "core/json/json_value.h"

namespace kf::cli {

struct HookOutcome {
  // "running", "partial" or "completed".
  std::string status;
  std::string capture_quality;
  std::vector<std::string> issues;
  std::optional<std::string> primary_issue;
  std::uint64_t step_count = 0;
  std::uint32_t total_tokens = 0;
  double provider_token_coverage = 0.0;
  bool replayable = false;
  std::optional<std::string> audit_trace_sha256;
  std::optional<std::string> persisted_trace_sha256;
};

// The partial outcome of one issue code (also its primary issue).
HookOutcome mark_run_partial(const std::string& code);

// The outcome of an event: running for a non-terminal one; for a terminal
// one the name check, the host's capture, the transcript path and the
// transcript audit decide. Never fails: a failed audit prints
// "KestrelFin transcript audit warning: ..." on `console` and becomes an
// issue code.
HookOutcome complete_hook_event(AgentHost host, HookEvent event, const JsonValue& input,
                                const std::string& run_dir, const HookIdentifiers& ids,
                                const AgentPolicy& policy, const ScopeRoot& root,
                                Console& console);

// The reply of `host` to `event` on standard output, one line or nothing;
// `coach_text` is the advice of a session start (empty when there is none).
void write_hook_reply(AgentHost host, HookEvent event, const std::string& coach_text,
                      Console& console);

}  // namespace kf::cli
