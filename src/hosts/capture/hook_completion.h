// What one hook event means for its run (`HookOutcome`: running, partial
// with one issue code, or completed with the transcript audit's figures) and
// the reply each host expects on standard output.
// Thread-safety: one call per hook process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_value.h"
#include "hosts/agent_enums.h"
#include "hosts/agent_policy.h"
#include "hosts/capture/hook_input.h"
#include "hosts/hook_event.h"
#include "hosts/scope_root.h"

namespace kf::hosts {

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
// transcript audit decide. Never fails: a failed audit appends
// "KestrelFin transcript audit warning: ..." to `warnings` (lines for
// standard error, after the audit's own) and becomes an issue code.
HookOutcome complete_hook_event(AgentHost host, HookEvent event, const JsonValue& input,
                                const std::string& run_dir, const HookIdentifiers& ids,
                                const AgentPolicy& policy, const ScopeRoot& root,
                                std::vector<std::string>& warnings);

// The reply of `host` to `event`, the one line for standard output or none;
// `coach_text` is the advice of a session start (empty when there is none).
std::optional<std::string> hook_reply_line(AgentHost host, HookEvent event,
                                           const std::string& coach_text);

}  // namespace kf::hosts
