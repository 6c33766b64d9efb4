// The option menus and the knapsack policy builder: the menus' tokens and
// values, the budget figures, the fallback, the tie rules, and the
// back-pointer table against the table that copies each slot's plan.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/trice/option.h"
#include "core/trice/policy_builder.h"

namespace kf {
namespace {

// Builds a segment whose id and pointer derive from the step number, so decisions can be traced
// back to it. Only the state "essential" locks a segment.
TriceSegment segment(std::uint32_t step_id, std::uint32_t tokens, std::string state = "unknown") {
  TriceSegment s;
  s.segment_id = "s" + std::to_string(step_id);
  s.step_id = step_id;
  s.state = std::move(state);
  // Must read s.state and not the parameter, which has just been moved from.
  s.locked = s.state == "essential";
  s.original_tokens = tokens;
  s.receipt = std::string(64, 'a');
  s.rehydrate_pointer = "trace:t:step:" + std::to_string(step_id);
  return s;
}

// Keeps the menu's order, so index 0 is keep, 1 extract, 2 summarize, 3 lazy_recall and 4
// mask_with_receipt.
std::vector<std::uint32_t> option_tokens(const TriceSegment& s) {
  std::vector<std::uint32_t> out;
  for (const TriceOption& o : trice_segment_options(s)) out.push_back(o.tokens);
  return out;
}

// No option costs more than the segment itself, so at 10 tokens all five cost 10. Extract and
// summarize scale with the size (45 and 25 of 100, 450 and 250 of 1000), but lazy_recall goes from
// 20 to 120 and mask_with_receipt from 12 to 70, so these are not plain percentages.
TEST(TriceOptions, Menus) {
  const std::vector<std::string_view> actions = {"keep", "extract", "summarize", "lazy_recall",
                                                 "mask_with_receipt"};
  auto menu = trice_segment_options(segment(5, 100));
  ASSERT_EQ(menu.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(menu[i].action, actions[i]);
  EXPECT_EQ(option_tokens(segment(5, 100)), (std::vector<std::uint32_t>{100, 45, 25, 20, 12}));
  EXPECT_EQ(option_tokens(segment(5, 10)), (std::vector<std::uint32_t>{10, 10, 10, 10, 10}));
  // 0.45 x 90 = 40.5 rounds away from zero.
  EXPECT_EQ(option_tokens(segment(5, 90))[1], 41u);
  EXPECT_EQ(option_tokens(segment(5, 1000)), (std::vector<std::uint32_t>{1000, 450, 250, 120, 70}));

  // The unknown weights: 0.58 - 0.77 - 0.8 + 0.05 - 0.605.
  EXPECT_EQ(menu[0].value, -1.5450000000000002);
  EXPECT_EQ(menu[0].rationale, "full segment retained");
  EXPECT_EQ(menu[4].rationale, "drop text, retain cryptographic receipt");

  // A locked segment offers a single option at full size, so the builder has nothing cheaper to
  // pick. Steps 0 to 2 are labelled anchor_prefix and later ones keep; ids 2 and 3 sit on either
  // side of that limit.
  for (std::uint32_t id : {0u, 1u, 2u, 3u, 40u}) {
    auto locked = trice_segment_options(segment(id, 77, "essential"));
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_EQ(locked[0].action, id < 3 ? "anchor_prefix" : "keep") << id;
    EXPECT_EQ(locked[0].value, 1.35);
    EXPECT_EQ(locked[0].tokens, 77u);
    EXPECT_EQ(locked[0].rationale, "locked anchor kept byte-for-byte");
  }
}

TEST(TriceOptions, ValueUsesTheTargetBeforeTheClamp) {
  // A target of 0 costs 1 token but enters the value as r = 0.
  TriceOption o = TriceOption::make(5, "keep", 0, 1.0, 0.0, 0.0, 0.0, "r");
  EXPECT_EQ(o.tokens, 1u);
  EXPECT_EQ(o.value, 1.0);
  // The opposite end: a target of 50 for a 5-token segment gives r = 10 and a value of -8, though
  // the cost is cut to 5. Clamping first would give r = 1 and -0.8.
  TriceOption big = TriceOption::make(5, "keep", 50, 0.0, 0.0, 0.0, 0.0, "r");
  EXPECT_EQ(big.tokens, 5u);
  EXPECT_EQ(big.value, -0.8 * 10.0);
}

// Every segment takes at least one 128-token bucket, so tiny ones can overrun a tiny budget: three
// 1-token segments need 3 buckets and a budget of 1 token has one. In the last case 400 tokens
// make 4 buckets, the plan costs 1 + 70 = 71, and the savings are 930 / 1001 = 92.91%. With no
// segments the savings are 0, not a division by zero.
TEST(TricePolicyBuilder, BudgetFigures) {
  struct Case {
    const char* name;
    std::vector<TriceSegment> segments;
    double ratio;
    std::uint32_t baseline, budget, policy;
    bool exceeded;
    double savings;
  } cases[] = {
      {"no segments", {}, 0.4, 0, 1, 0, false, 0.0},
      {"two locked 120-token segments",
       {segment(1, 120, "essential"), segment(2, 120, "essential")},
       0.4,
       240,
       96,
       240,
       true,
       0.0},
      {"three 1-token segments fall back to keep",
       {segment(3, 1), segment(4, 1), segment(5, 1)},
       0.4,
       3,
       1,
       3,
       true,
       0.0},
      {"1001 tokens at 0.4 request 400",
       {segment(0, 1, "essential"), segment(3, 1000)},
       0.4,
       1001,
       400,
       71,
       false,
       92.91},
  };
  for (auto& c : cases) {
    TricePolicy p = build_trice_policy(c.segments, c.ratio);
    EXPECT_EQ(p.baseline_input_tokens, c.baseline) << c.name;
    EXPECT_EQ(p.budget_tokens, c.budget) << c.name;
    EXPECT_EQ(p.policy_tokens, c.policy) << c.name;
    EXPECT_EQ(p.budget_exceeded, c.exceeded) << c.name;
    EXPECT_EQ(p.projected_input_savings_pct, c.savings) << c.name;
    EXPECT_EQ(p.decisions.size(), c.segments.size()) << c.name;
    EXPECT_EQ(p.algorithm, "trice-v0.1-multi-choice-knapsack");
    EXPECT_EQ(p.bucket_size, 128u);
    EXPECT_EQ(p.budget_ratio, c.ratio);
  }
  TricePolicy fallback = build_trice_policy({segment(3, 1), segment(4, 1), segment(5, 1)}, 0.4);
  for (const TriceDecision& d : fallback.decisions) {
    EXPECT_EQ(d.action, "keep");
    // -1.5450000000000002 rounded to 6 decimals.
    EXPECT_EQ(d.value, -1.545);
  }
}

TEST(TricePolicyBuilder, DecisionsCarryTheSegmentAndTheRoundedValue) {
  // Budget 1.0 of 100 tokens: one bucket, in which every option fits; lazy
  // recall is worth most for a rehydratable step (0.04174999999999997).
  TricePolicy p = build_trice_policy({segment(7, 100, "rehydratable")}, 1.0);
  ASSERT_EQ(p.decisions.size(), 1u);
  const TriceDecision& d = p.decisions[0];
  EXPECT_EQ(d.segment_id, "s7");
  EXPECT_EQ(d.step_id, 7u);
  EXPECT_EQ(d.state, "rehydratable");
  EXPECT_EQ(d.original_tokens, 100u);
  EXPECT_EQ(d.policy_tokens, 20u);
  EXPECT_EQ(d.locked, false);
  EXPECT_EQ(d.receipt, std::string(64, 'a'));
  EXPECT_EQ(d.rehydrate_pointer, "trace:t:step:7");
  EXPECT_EQ(d.action, "lazy_recall");
  EXPECT_EQ(d.value, 0.04175);
  EXPECT_EQ(d.rationale, "receipt plus rehydration pointer");
  EXPECT_EQ(p.constraints, trice_constraints());

  // A 1000-token expired segment at 0.2: 200 tokens request 2 buckets; the
  // cheaper actions are worth more for expired material.
  TricePolicy e =
      build_trice_policy({segment(0, 24, "essential"), segment(4, 1000, "expired")}, 0.2);
  // 0.2 x 1024 = 204.8, rounded to 205. The anchor uses one of the two buckets, which leaves room
  // for only lazy_recall (120 tokens) or mask_with_receipt (70).
  EXPECT_EQ(e.budget_tokens, 205u);
  EXPECT_EQ(e.decisions[1].action, "mask_with_receipt");
  EXPECT_EQ(e.policy_tokens, 24u + 70u);
  EXPECT_EQ(e.projected_input_savings_pct, 90.82);
}

TriceOption opt(double value, std::uint32_t tokens) {
  TriceOption o;
  o.action = "keep";
  o.value = value;
  o.tokens = tokens;
  return o;
}

// These rules make the plan repeatable when totals are equal. In the two-menu case, plans {0,0}
// and {1,1} both fill slot 3 with a total of 1.0; {0,0} wins because it comes from slot 1 and the
// other from slot 2.
TEST(TricePolicyBuilder, TieRules) {
  // Equal totals in slots 1 and 2: the plan in the higher slot wins.
  EXPECT_EQ(trice_knapsack_plan({{opt(1.0, 100), opt(1.0, 200)}}, 2),
            (std::vector<std::size_t>{1}));
  // Equal totals in one slot: the lower source slot, then the earlier option.
  EXPECT_EQ(
      trice_knapsack_plan({{opt(0.5, 100), opt(0.5, 200)}, {opt(0.5, 200), opt(0.5, 100)}}, 3),
      (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(trice_knapsack_plan({{opt(2.0, 10), opt(2.0, 20)}}, 1), (std::vector<std::size_t>{0}));
  // Nothing fits: no plan.
  EXPECT_EQ(trice_knapsack_plan({{opt(1.0, 129)}}, 1), std::nullopt);
  // No menus give an empty plan, which is a success and differs from having no plan at all.
  EXPECT_EQ(trice_knapsack_plan({}, 1), (std::vector<std::size_t>{}));
}

// The table as first described: every filled slot carries its own copy of
// the plan so far.
std::optional<std::vector<std::size_t>> copied_plan_table(
    const std::vector<std::vector<TriceOption>>& menus, std::uint64_t buckets) {
  // plan[k] is the index of the option chosen for the k-th menu.
  struct Slot {
    double value;
    std::vector<std::size_t> plan;
  };
  // Slot b stands for exactly b buckets used, and an empty slot for a total that can't be reached.
  // Hence buckets + 1 entries, with only slot 0 filled at the start.
  std::vector<std::optional<Slot>> table(buckets + 1);
  table[0] = Slot{0.0, {}};
  for (const auto& menu : menus) {
    // A fresh row for each menu makes every plan take exactly one option from it. Updating in
    // place could use a menu twice or skip it.
    std::vector<std::optional<Slot>> next(buckets + 1);
    for (std::uint64_t b = 0; b <= buckets; ++b) {
      if (!table[b]) continue;
      for (std::size_t i = 0; i < menu.size(); ++i) {
        // Rounds up to whole buckets, with a minimum of one: 128 tokens take 1 and 129 take 2.
        const std::uint64_t w = (std::max<std::uint32_t>(menu[i].tokens, 1) + 127) / 128;
        if (b + w > buckets) continue;
        const double candidate = table[b]->value + menu[i].value;
        // The strict comparison keeps the first of equal candidates. As b and i both rise, that is
        // the lowest source slot, then the earliest option.
        if (!next[b + w] || candidate > next[b + w]->value) {
          Slot s{candidate, table[b]->plan};
          s.plan.push_back(i);
          next[b + w] = std::move(s);
        }
      }
    }
    table = std::move(next);
  }
  std::optional<std::size_t> best;
  for (std::uint64_t b = 0; b <= buckets; ++b) {
    // Here >= lets a later slot replace an equal one, so the highest slot wins.
    if (table[b] && (!best || table[b]->value >= table[*best]->value)) best = b;
  }
  if (!best) return std::nullopt;
  return table[*best]->plan;
}

// Compares the builder's table with the plain one above on random menus. The fixed seed keeps the
// cases the same from run to run of a build. The sizes are chosen so that some rounds can't fit: a
// locked 700-token segment alone needs 6 buckets, while a round may have just one.
TEST(TricePolicyBuilder, BackPointersChooseTheCopiedTablesPlan) {
  std::mt19937 rng(24);
  const std::vector<std::string> states = {"essential",    "expired",    "redundant",
                                           "rehydratable", "distractor", "unknown"};
  int fallbacks = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<TriceSegment> segs;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      segs.push_back(
          segment(static_cast<std::uint32_t>(k), 1 + rng() % 700, states[rng() % states.size()]));
    }
    std::vector<std::vector<TriceOption>> menus;
    for (const auto& s : segs) menus.push_back(trice_segment_options(s));
    const std::uint64_t buckets = 1 + rng() % 30;
    auto expected = copied_plan_table(menus, buckets);
    EXPECT_EQ(trice_knapsack_plan(menus, buckets), expected) << "round " << round;
    if (!expected) ++fallbacks;
  }
  // Both outcomes occur.
  EXPECT_GT(fallbacks, 0);
  // Together with the check above, this ensures that the rounds covered both real plans and the
  // no-plan result.
  EXPECT_LT(fallbacks, 300);
}

}  // namespace
}  // namespace kf
