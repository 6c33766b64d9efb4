/*
 * Decides what a hook event means for its run and what is printed back to the host.
 * complete_hook_event is a chain of gates, each of which can end it with a partial outcome and its
 * own issue code: event kind, event name, host support, transcript path, reading, normalising and
 * audit. Only a transcript that passes them all becomes a completed outcome. hook_reply_line is
 * separate and depends on the host, the event and the advice text, not on the outcome.
 */
#include "hosts/capture/hook_completion.h"

#include <string_view>
#include <variant>

#include "core/json/json_writer.h"
#include "core/text/unicode.h"
#include "hosts/capture/transcript_audit.h"
#include "hosts/host_table.h"
#include "hosts/host_transcript.h"

namespace kf::hosts {
namespace {

// The name each host gives a terminal event in its hook input.
std::string_view expected_hook_event_name(HookEvent event) {
  switch (event) {
    case HookEvent::SessionEnd:
      return "SessionEnd";
    case HookEvent::AfterAgent:
      return "AfterAgent";
    case HookEvent::SubagentStop:
      return "SubagentStop";
    case HookEvent::Stop:
      return "Stop";
    default:
      return "";
  }
}

// Starts from a partial outcome and changes the status alone, so a running run still has the
// capture quality "partial" and the issue "lifecycle_only".
HookOutcome running_outcome() {
  HookOutcome outcome = mark_run_partial("lifecycle_only");
  outcome.status = "running";
  return outcome;
}

// Warnings of the audit become issues, but primary_issue stays unset: a completed run can have
// issues and still no primary one.
HookOutcome completed_outcome(TranscriptAudit audit) {
  HookOutcome outcome;
  outcome.status = "completed";
  outcome.capture_quality = std::move(audit.capture_quality);
  outcome.issues = std::move(audit.warnings);
  outcome.step_count = audit.step_count;
  outcome.total_tokens = audit.total_tokens;
  outcome.provider_token_coverage = audit.token_coverage;
  outcome.replayable = audit.replayable;
  outcome.audit_trace_sha256 = std::move(audit.audit_trace_sha256);
  outcome.persisted_trace_sha256 = std::move(audit.persisted_trace_sha256);
  return outcome;
}

// The partial run of a transcript that was not audited, with the warning
// line that says why.
HookOutcome unaudited_run(const std::string& issue, const Error& error,
                          std::vector<std::string>& warnings) {
  warnings.push_back("KestrelFin transcript audit warning: " + error.chained());
  return mark_run_partial(issue);
}

// The same for a transcript that could not be read or normalised: the
// failure comes under the issue's name.
HookOutcome unread_transcript_run(const std::string& issue, Error error,
                                  std::vector<std::string>& warnings) {
  return unaudited_run(issue, Error::with_cause(issue, std::move(error)), warnings);
}

}  // namespace

// The step and token figures stay at zero and the trace digests unset, since no audit result goes
// into this outcome.
HookOutcome mark_run_partial(const std::string& code) {
  HookOutcome outcome;
  outcome.status = "partial";
  outcome.capture_quality = "partial";
  outcome.issues = {code};
  outcome.primary_issue = code;
  return outcome;
}

HookOutcome complete_hook_event(AgentHost host, HookEvent event, const JsonValue& input,
                                const std::string& run_dir, const HookIdentifiers& ids,
                                const AgentPolicy& policy, const ScopeRoot& root,
                                std::vector<std::string>& warnings) {
  if (!is_terminal(event)) return running_outcome();
  // The check applies only when the input carries a name; without one the event is accepted. A
  // Stop event whose input says "SubagentStop" is a mismatch.
  if (auto name = input_string(input, "hook_event_name");
      name && *name != expected_hook_event_name(event)) {
    return mark_run_partial("hook_event_mismatch");
  }
  if (!host_hands_over_transcript(host, event)) return mark_run_partial("unsupported_capture");

  const bool subagent = event == HookEvent::SubagentStop;
  const std::string key = subagent ? "agent_transcript_path" : "transcript_path";
  auto path = input_string(input, key);
  // The camelCase spelling is tried only when the first member is missing or not a string; a blank
  // first value is not replaced by it. The issue code uses the snake_case key in either case, such
  // as "agent_transcript_path_missing".
  if (!path) path = input_string(input, subagent ? "agentTranscriptPath" : "transcriptPath");
  if (!path || text::trim_white_space(*path).empty()) return mark_run_partial(key + "_missing");

  auto text = read_host_transcript(*path);
  if (!text)
    return unread_transcript_run("transcript_read_error", std::move(text.error()), warnings);
  auto normalized = normalize_host_transcript(host, *text);
  // Swapping with an empty string releases the raw transcript's memory before the audit, where
  // clear() may keep the capacity. `normalized` is used afterwards, so it must not refer into this
  // text.
  std::string().swap(*text);
  if (!normalized) {
    return unread_transcript_run("unsupported_transcript_format", std::move(normalized.error()),
                                 warnings);
  }
  auto audit = audit_host_transcript(std::move(*normalized), run_dir, ids, policy, root, warnings);
  if (!audit) return unaudited_run("audit_error", audit.error(), warnings);
  // Too few steps is a regular result of the audit and not a failure, so this function adds no
  // warning line for it.
  if (std::holds_alternative<BelowMinSteps>(*audit)) return mark_run_partial("below_min_steps");
  return completed_outcome(std::get<TranscriptAudit>(std::move(*audit)));
}

std::optional<std::string> hook_reply_line(AgentHost host, HookEvent event,
                                           const std::string& coach_text) {
  const bool start = event == HookEvent::SessionStart;
  // Gemini gets a JSON object for every event, and at a session start the advice goes inside it,
  // even when it is empty. The other hosts get the advice as plain text.
  if (host == AgentHost::Gemini) {
    JsonValue reply = JsonValue::object();
    reply["suppressOutput"] = true;
    if (start) {
      JsonValue specific = JsonValue::object();
      specific["additionalContext"] = coach_text;
      specific["hookEventName"] = "SessionStart";
      reply["hookSpecificOutput"] = std::move(specific);
    }
    return json::to_compact_text(reply);
  }
  if (start) {
    if (coach_text.empty()) return std::nullopt;
    return coach_text;
  }
  // Codex gets an empty JSON object at these two events; for its other events after the start
  // there is no reply.
  if (host == AgentHost::Codex && (event == HookEvent::SubagentStop || event == HookEvent::Stop)) {
    return "{}";
  }
  return std::nullopt;
}

}  // namespace kf::hosts
