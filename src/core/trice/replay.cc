/*
 * Scores a policy against the segments of a trace and renders the scores as Markdown or JSON.
 * evaluate_trice_policy makes one pass over the decisions, looks up each one's segment by id, and
 * gathers token sets and counters from which the ratios are formed at the end. The two report
 * functions only format the policy and the gates they are given, so the gates must be evaluated
 * first.
 */
#include "core/trice/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/json/json_record.h"
#include "core/text/format.h"
#include "core/trice/option.h"

namespace kf {
namespace {

// The action name alone decides: an extract or a summary counts as keeping all the evidence of its
// segment, since no shortened text is inspected.
bool is_retaining_action(std::string_view action) {
  return action == kActionKeep || action == kActionExtract || action == kActionSummarize ||
         action == kActionAnchorPrefix;
}

// The distinct evidence tokens of a set of segments (views into them).
using TokenSet = std::set<std::string_view>;

void add_evidence_tokens(TokenSet& set, const TriceSegment& seg) {
  // The set stores views, so the segments must outlive it and stay unmodified while it is in use.
  for (const std::string& t : seg.evidence_tokens) set.insert(t);
}

double round4(double x) { return text::round_half_away(x, 4); }

}  // namespace

bool trice_noninferior(double evidence_recall, double action_divergence) {
  // Exact comparison with zero is sound here because a count of 0 divided by a positive count is
  // exactly 0.
  return action_divergence == 0.0 && evidence_recall >= kTriceEvidenceRecallMin;
}

JsonValue TriceGates::to_json_value() const {
  JsonValue v = JsonValue::object();
  v["evidence_recall"] = json::f64_to_value(evidence_recall);
  v["action_divergence"] = json::f64_to_value(action_divergence);
  v["expired_info_retention"] = json::f64_to_value(expired_info_retention);
  v["rehydration_success"] = json::f64_to_value(rehydration_success);
  v["compression_overhead"] = json::f64_to_value(compression_overhead);
  v["pass_noninferior"] = pass_noninferior;
  return v;
}

TriceGates evaluate_trice_policy(const std::vector<TriceSegment>& segments,
                                 const TricePolicy& policy) {
  // The first segment of each id.
  std::unordered_map<std::string_view, const TriceSegment*> by_id;
  by_id.reserve(segments.size());
  // emplace leaves an existing key alone, which is what keeps the first segment of a repeated id.
  // Keys and pointers refer into segments, so nothing is copied.
  for (const TriceSegment& s : segments) by_id.emplace(s.segment_id, &s);

  TokenSet required;
  TokenSet retained;
  std::uint64_t locked = 0;
  std::uint64_t divergent = 0;
  std::uint64_t lazy = 0;
  std::uint64_t lazy_matched = 0;
  std::uint64_t expired_tokens = 0;
  std::uint64_t expired_kept = 0;
  for (const TriceDecision& d : policy.decisions) {
    auto it = by_id.find(d.segment_id);
    if (it == by_id.end()) continue;
    const TriceSegment& seg = *it->second;
    const bool retains = is_retaining_action(d.action);
    if (d.locked || seg.locked) {
      ++locked;
      add_evidence_tokens(required, seg);
      // Stricter than retaining: a locked step that is summarized still contributes its evidence
      // to retained, yet counts as divergent.
      if (d.action != kActionKeep && d.action != kActionAnchorPrefix) ++divergent;
    }
    // Retained evidence comes from locked and unlocked segments alike, so a token of a dropped
    // locked step still counts as recalled when another retained segment carries it.
    if (retains) add_evidence_tokens(retained, seg);
    if (d.action == kActionLazyRecall) {
      ++lazy;
      // The receipt in the policy must equal the one of the segment, so a step whose text has
      // changed since the policy was built does not match.
      if (d.receipt == seg.receipt && d.rehydrate_pointer) ++lazy_matched;
    }
    if (d.state == kStateExpired) {
      expired_tokens += d.original_tokens;
      if (retains) expired_kept += d.policy_tokens;
    }
  }

  // With nothing required, recall is 1. Otherwise it counts distinct tokens: 19 of 20 retained
  // gives 0.95, which just passes.
  const double e = required.empty()
                       ? 1.0
                       : static_cast<double>(std::ranges::count_if(
                             required, [&](std::string_view t) { return retained.contains(t); })) /
                             static_cast<double>(required.size());
  // The divisor is raised to 1, so a policy without locked decisions gets 0 instead of a division
  // by zero.
  const double d =
      static_cast<double>(divergent) / static_cast<double>(std::max<std::uint64_t>(locked, 1));

  TriceGates g;
  g.evidence_recall = round4(e);
  g.action_divergence = round4(d);
  // If expired decisions had 400 original tokens and the retaining ones among them keep 100, this
  // is 0.25.
  g.expired_info_retention =
      expired_tokens == 0
          ? 0.0
          : round4(static_cast<double>(expired_kept) / static_cast<double>(expired_tokens));
  g.rehydration_success =
      lazy == 0 ? 1.0 : round4(static_cast<double>(lazy_matched) / static_cast<double>(lazy));
  g.compression_overhead =
      round4(static_cast<double>(policy.policy_tokens) /
             static_cast<double>(std::max<std::uint32_t>(policy.baseline_input_tokens, 1)));
  // Takes the unrounded e and d: a recall of 0.94996 is stored as 0.95 but must not pass.
  g.pass_noninferior = trice_noninferior(e, d);
  return g;
}

std::string render_trice_replay_markdown(std::string_view title, const TricePolicy& policy,
                                         const TriceGates& gates) {
  auto row = [](std::string_view name, double v) {
    return fmt::format("| {} | {} |\n", name, text::format_fixed(v, 3));
  };
  std::string out = fmt::format("# TRICE replay - {}\n\n", title);
  out += fmt::format("Policy: {} | projected savings {}%\n\n", policy.algorithm,
                     text::format_fixed(policy.projected_input_savings_pct, 2));
  out += "| Metric | Value |\n|---|---:|\n";
  out += row("evidence_recall", gates.evidence_recall);
  out += row("action_divergence", gates.action_divergence);
  out += row("expired_info_retention", gates.expired_info_retention);
  out += row("rehydration_success", gates.rehydration_success);
  out += row("compression_overhead", gates.compression_overhead);
  // The verdict is a boolean, so it bypasses the row helper, which formats numbers.
  out += fmt::format("| pass_noninferior | {} |\n", gates.pass_noninferior ? "true" : "false");
  return out;
}

JsonValue trice_replay_json_value(std::string_view trace_id, const TricePolicy& policy,
                                  const TriceGates& gates) {
  JsonValue p = JsonValue::object();
  p["algorithm"] = policy.algorithm;
  p["baseline_input_tokens"] = static_cast<std::uint64_t>(policy.baseline_input_tokens);
  p["policy_tokens"] = static_cast<std::uint64_t>(policy.policy_tokens);
  p["projected_input_savings_pct"] = json::f64_to_value(policy.projected_input_savings_pct);
  JsonValue report = JsonValue::object();
  // The gates go under their own key, apart from the figures copied from the policy.
  report["policy"] = std::move(p);
  report["replay"] = gates.to_json_value();
  report["trace_id"] = std::string(trace_id);
  return report;
}

}  // namespace kf
