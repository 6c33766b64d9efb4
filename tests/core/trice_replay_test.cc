// Replay of a policy: the six gates on honest and edited policies, decisions
// without a segment, and the Markdown and JSON reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_writer.h"
#include "core/text/format.h"
#include "core/trice/policy_builder.h"
#include "core/trice/replay.h"

namespace kf {
namespace {

// Receipt and pointer are derived from the id, so no two segments share them and a decision
// matches only the segment it was made from. Without a state, the lock decides: essential if
// locked, unknown otherwise.
TriceSegment seg(std::uint32_t id, bool locked, std::vector<std::string> evidence,
                 std::string state = "") {
  TriceSegment s;
  s.segment_id = "s" + std::to_string(id);
  s.step_id = id;
  s.state = state.empty() ? (locked ? "essential" : "unknown") : state;
  s.locked = locked;
  s.original_tokens = 100;
  s.receipt = "receipt-" + std::to_string(id);
  s.rehydrate_pointer = "trace:t:step:" + std::to_string(id);
  s.evidence_tokens = std::move(evidence);
  return s;
}

// The range is half open: tokens("b", 1, 8) gives b1 to b7. Overlapping ranges with the same
// prefix are how two segments come to share evidence.
std::vector<std::string> tokens(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The decision built for `s` with another action.
TriceDecision decide(const TriceSegment& s, std::string action, std::uint32_t policy_tokens = 100) {
  TriceDecision d;
  d.segment_id = s.segment_id;
  d.step_id = s.step_id;
  d.state = s.state;
  d.action = std::move(action);
  d.original_tokens = s.original_tokens;
  d.policy_tokens = policy_tokens;
  d.locked = s.locked;
  d.receipt = s.receipt;
  d.rehydrate_pointer = s.rehydrate_pointer;
  return d;
}

TricePolicy policy_of(std::vector<TriceDecision> decisions, std::uint32_t baseline) {
  TricePolicy p;
  p.baseline_input_tokens = baseline;
  // The sum has to be taken before the next line moves the decisions away. The baseline is passed
  // in and need not match the segments.
  for (const auto& d : decisions) p.policy_tokens += d.policy_tokens;
  p.decisions = std::move(decisions);
  return p;
}

TEST(TriceReplay, HonestPolicyPasses) {
  std::vector<TriceSegment> segs = {seg(1, true, {"A1", "/p"}), seg(2, false, {"B2"}),
                                    seg(3, false, {}, "expired"), seg(4, true, {"C3"})};
  const TricePolicy p = build_trice_policy(segs, 0.4);
  const TriceGates g = evaluate_trice_policy(segs, p);
  EXPECT_EQ(g.evidence_recall, 1.0);
  EXPECT_EQ(g.action_divergence, 0.0);
  EXPECT_TRUE(g.pass_noninferior);
  // The expected ratio is computed from the policy itself, so the test does not depend on which
  // actions the builder picks for the unlocked segments. It is rounded to four decimals, as the
  // gates are.
  EXPECT_EQ(
      g.compression_overhead,
      text::round_half_away(static_cast<double>(p.policy_tokens) / p.baseline_input_tokens, 4));
}

TEST(TriceReplay, EvidenceRecallAndVerdict) {
  // Locked A keeps its 12 tokens; locked B is masked, and an unlocked kept
  // segment carries all but one of B's tokens.
  auto recall = [](int b_tokens) {
    // With b_tokens = 8 the locked evidence is 12 + 8 = 20 tokens. Masking b loses its own copy,
    // but c still carries b1 to b7, so only b0 is gone and recall is 19/20. With 7 it is 18/19, or
    // 0.9474 after rounding.
    const TriceSegment a = seg(1, true, tokens("a", 0, 12));
    const TriceSegment b = seg(2, true, tokens("b", 0, b_tokens));
    const TriceSegment c = seg(3, false, tokens("b", 1, b_tokens));
    return evaluate_trice_policy(
        {a, b, c},
        policy_of({decide(a, "keep"), decide(b, "mask_with_receipt", 12), decide(c, "extract")},
                  300));
  };
  const TriceGates g20 = recall(8);  // 19 of 20
  EXPECT_EQ(g20.evidence_recall, 0.95);
  // One of the two locked segments was not kept. That alone fails the verdict, although recall is
  // exactly 0.95.
  EXPECT_EQ(g20.action_divergence, 0.5);
  EXPECT_FALSE(g20.pass_noninferior);
  const TriceGates g19 = recall(7);  // 18 of 19
  EXPECT_EQ(g19.evidence_recall, 0.9474);

  // The verdict needs recall of at least 0.95, the bound included, and no divergence at all: full
  // recall does not make up for a divergence of 0.25.
  EXPECT_TRUE(trice_noninferior(19.0 / 20.0, 0.0));
  EXPECT_FALSE(trice_noninferior(18.0 / 19.0, 0.0));
  EXPECT_FALSE(trice_noninferior(1.0, 0.25));
}

TEST(TriceReplay, EditedLockedDecisionsFail) {
  std::vector<TriceSegment> segs = {seg(1, true, {"K1"}), seg(2, false, {"K2"}),
                                    seg(3, true, {"K3"})};
  const TricePolicy honest = build_trice_policy(segs, 1.0);
  // The unedited policy must pass first; otherwise the failures below could not be put down to the
  // edits.
  ASSERT_TRUE(evaluate_trice_policy(segs, honest).pass_noninferior);

  TricePolicy masked = honest;
  masked.decisions[2].action = "mask_with_receipt";
  // Clearing the lock in the policy as well must change nothing, because the segment's own lock
  // still counts. Both versions lose K3 out of K1 and K3, hence recall 0.5; K2 belongs to an
  // unlocked segment and is not part of the total.
  TricePolicy unlocked = masked;
  unlocked.decisions[2].locked = false;
  for (const TricePolicy& p : {masked, unlocked}) {
    const TriceGates g = evaluate_trice_policy(segs, p);
    EXPECT_EQ(g.action_divergence, 0.5);
    EXPECT_EQ(g.evidence_recall, 0.5);
    EXPECT_FALSE(g.pass_noninferior);
  }
  // A decision the file locks counts too, whatever the segment says.
  TricePolicy file_locked = honest;
  file_locked.decisions[1].locked = true;
  file_locked.decisions[1].action = "lazy_recall";
  EXPECT_FALSE(evaluate_trice_policy(segs, file_locked).pass_noninferior);
}

TEST(TriceReplay, CountersAndRatios) {
  const TriceSegment e1 = seg(1, false, {}, "expired");
  const TriceSegment e2 = seg(2, false, {}, "expired");
  const TriceSegment l1 = seg(3, false, {});
  const TriceSegment l2 = seg(4, false, {});
  const TriceSegment l3 = seg(5, false, {});
  // Only l1 can be rehydrated: this decision's receipt no longer matches its segment, and the next
  // one has no pointer. One of three lazy_recall decisions gives 0.3333.
  TriceDecision stale = decide(l2, "lazy_recall", 20);
  stale.receipt = "changed";
  TriceDecision pointerless = decide(l3, "lazy_recall", 20);
  pointerless.rehydrate_pointer.reset();
  const TriceGates g = evaluate_trice_policy(
      {e1, e2, l1, l2, l3},
      policy_of({decide(e1, "extract", 45), decide(e2, "mask_with_receipt", 12),
                 decide(l1, "lazy_recall", 20), stale, pointerless},
                500));
  // 45 of the 200 original tokens in expired segments. The 12 tokens of the masked one are not
  // counted as retained.
  EXPECT_EQ(g.expired_info_retention, 0.225);
  EXPECT_EQ(g.rehydration_success, 0.3333);
  // 45 + 12 + 20 + 20 + 20 = 117 policy tokens over a baseline of 500.
  EXPECT_EQ(g.compression_overhead, 0.234);
  // No segment is locked, so there is no evidence to lose and recall is 1. The verdict passes in
  // spite of the low rehydration rate, which does not enter into it.
  EXPECT_EQ(g.evidence_recall, 1.0);
  EXPECT_TRUE(g.pass_noninferior);

  // Baseline 0 counts as 1.
  TricePolicy zero;
  zero.policy_tokens = 5;
  EXPECT_EQ(evaluate_trice_policy({}, zero).compression_overhead, 5.0);
}

TEST(TriceReplay, DecisionsWithoutSegmentsAreIgnored) {
  // Each of these would move a gate if it were matched: a masked locked segment, a kept expired
  // one and a lazy_recall. Their ids are absent from the segments passed below, so the gates stay
  // at their neutral values. Segment 1 is locked but has no decision, and it does not lower recall
  // either.
  std::vector<TriceSegment> other = {seg(101, true, {"X1"}), seg(102, false, {}, "expired"),
                                     seg(103, false, {})};
  TricePolicy p = policy_of({decide(other[0], "mask_with_receipt", 12), decide(other[1], "keep"),
                             decide(other[2], "lazy_recall", 20)},
                            300);
  const TriceGates g = evaluate_trice_policy({seg(1, true, {"Y1"}), seg(2, false, {})}, p);
  EXPECT_EQ(g.evidence_recall, 1.0);
  EXPECT_EQ(g.action_divergence, 0.0);
  EXPECT_EQ(g.expired_info_retention, 0.0);
  EXPECT_EQ(g.rehydration_success, 1.0);
  // Overhead uses the policy's own totals, so unmatched decisions still count here: (12 + 100 +
  // 20) / 300.
  EXPECT_EQ(g.compression_overhead, 0.44);
  EXPECT_TRUE(g.pass_noninferior);
}

TEST(TriceReplay, Reports) {
  TricePolicy p = build_trice_policy({}, 0.4);
  p.projected_input_savings_pct = 12.5;
  p.baseline_input_tokens = 40;
  p.policy_tokens = 35;
  // expired_info_retention and rehydration_success are left at their defaults, 0 and 1, which both
  // reports then show.
  TriceGates g;
  g.evidence_recall = 0.9474;
  g.action_divergence = 0.5;
  g.compression_overhead = 0.875;
  g.pass_noninferior = false;
  // Markdown rounds the gates to three decimals, so 0.9474 appears as 0.947; the JSON below keeps
  // the stored value and lists its keys in alphabetical order.
  EXPECT_EQ(render_trice_replay_markdown("run-1", p, g),
            "# TRICE replay - run-1\n\n"
            "Policy: trice-v0.1-multi-choice-knapsack | projected savings 12.50%\n\n"
            "| Metric | Value |\n"
            "|---|---:|\n"
            "| evidence_recall | 0.947 |\n"
            "| action_divergence | 0.500 |\n"
            "| expired_info_retention | 0.000 |\n"
            "| rehydration_success | 1.000 |\n"
            "| compression_overhead | 0.875 |\n"
            "| pass_noninferior | false |\n");
  EXPECT_EQ(json::to_pretty_text(trice_replay_json_value("run-1", p, g)),
            R"({
  "policy": {
    "algorithm": "trice-v0.1-multi-choice-knapsack",
    "baseline_input_tokens": 40,
    "policy_tokens": 35,
    "projected_input_savings_pct": 12.5
  },
  "replay": {
    "action_divergence": 0.5,
    "compression_overhead": 0.875,
    "evidence_recall": 0.9474,
    "expired_info_retention": 0.0,
    "pass_noninferior": false,
    "rehydration_success": 1.0
  },
  "trace_id": "run-1"
})");
}

}  // namespace
}  // namespace kf
