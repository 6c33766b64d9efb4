// Replay of a stored context policy against a recorded trace, without
// running any agent: each decision is matched to the segment of the same id
// and six gates measure whether the policy keeps what must be kept
// (evidence of the locked steps, the locked steps themselves, fetchable lazy
// recalls), how much superseded material it still carries, and how much it
// compresses.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.h"
#include "core/trice/policy.h"
#include "core/trice/segment.h"

namespace kf {

// Evidence recall at least this much passes.
inline constexpr double kTriceEvidenceRecallMin = 0.95;

struct TriceGates {
  // Share of the locked segments' distinct evidence tokens found among the
  // evidence tokens of the retained segments.
  double evidence_recall = 1.0;
  // Share of locked decisions whose action is neither keep nor anchor_prefix.
  double action_divergence = 0.0;
  // Policy tokens retained on expired decisions over their original tokens.
  double expired_info_retention = 0.0;
  // Share of lazy_recall decisions with a matching receipt and a pointer.
  double rehydration_success = 1.0;
  // The policy's policy tokens over its baseline tokens (at least 1).
  double compression_overhead = 0.0;
  // No locked decision diverged and recall is at least 0.95 (unrounded).
  bool pass_noninferior = true;

  // An object with the six members under their field names.
  JsonValue to_json_value() const;

  friend bool operator==(const TriceGates&, const TriceGates&) = default;
};

// The verdict of the gates on the unrounded recall and divergence: no
// divergence and recall at least kTriceEvidenceRecallMin.
bool trice_noninferior(double evidence_recall, double action_divergence);

// The gates of `policy` over `segments` (built from the replayed trace); the
// ratios are rounded to 4 decimals. A decision whose segment id is not among
// the segments is ignored. A decision counts as locked when the file or the
// segment says so, so that an edited policy cannot unlock a step it then
// drops; its state, action, tokens, receipt and pointer are the file's. The
// policy's constraints are not consulted.
TriceGates evaluate_trice_policy(const std::vector<TriceSegment>& segments,
                                 const TricePolicy& policy);

// The Markdown replay report: "# TRICE replay - {title}", the policy line
// and the table of the six gates (three decimals); every line ends with a
// line feed.
std::string render_trice_replay_markdown(std::string_view title, const TricePolicy& policy,
                                         const TriceGates& gates);

// The JSON replay report: {"policy": algorithm, baseline and policy tokens
// and projected savings as the policy has them, "replay": the gates,
// "trace_id": trace_id}; members in key order at every level.
JsonValue trice_replay_json_value(std::string_view trace_id, const TricePolicy& policy,
                                  const TriceGates& gates);

}  // namespace kf
