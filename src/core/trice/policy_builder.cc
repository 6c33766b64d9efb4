/*
 * Turns segments and a budget ratio into a policy by choosing one option per segment.
 * build_trice_policy sums the baseline, derives the budget, gathers one menu per segment and
 * passes the menus to trice_knapsack_plan, which fills a table forward and then walks back through
 * the recorded choices. Without a plan from there, the cheapest options are taken. Menus, plan and
 * decisions follow the order of the segments, so one index addresses them all.
 */
#include "core/trice/policy_builder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/model/token_math.h"
#include "core/text/format.h"
#include "core/trice/option.h"

namespace kf {
namespace {

constexpr double kEmptySlot = -std::numeric_limits<double>::infinity();

// Buckets an option occupies: a 1-token option takes a whole bucket.
std::uint64_t option_buckets(const TriceOption& option) {
  // The sum is done in 64 bits, so rounding up cannot overflow near the 32-bit limit. With buckets
  // of 128, 128 tokens take one bucket and 129 take two.
  const std::uint64_t tokens = std::max<std::uint32_t>(option.tokens, 1);
  return (tokens + kTriceBucketSize - 1) / kTriceBucketSize;
}

std::uint32_t requested_budget(double budget_ratio, std::uint32_t baseline) {
  // Halves round away from zero: 0.5 of 1001 gives 501. The range is tested before the cast
  // because converting an out-of-range double to an integer is undefined; zero, negative and NaN
  // products fail both tests and end as 1.
  const double r = std::round(budget_ratio * static_cast<double>(baseline));
  std::uint32_t budget = 0;
  if (r >= 4294967295.0) {
    budget = 0xFFFFFFFFu;
  } else if (r > 0.0) {
    budget = static_cast<std::uint32_t>(r);
  }
  return std::max<std::uint32_t>(budget, 1);
}

// The first option with the fewest tokens.
std::size_t cheapest_option(const std::vector<TriceOption>& menu) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < menu.size(); ++i) {
    if (menu[i].tokens < menu[best].tokens) best = i;
  }
  return best;
}

// The knapsack's rows: for each segment the option chosen at every filled
// slot of the table after that segment, over the slots [lo, lo + size).
struct ChoiceRow {
  // Slot s of this row is read at choices[offset + (s - lo)].
  std::uint64_t lo = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

}  // namespace

std::optional<std::vector<std::size_t>> trice_knapsack_plan(
    const std::vector<std::vector<TriceOption>>& menus, std::uint64_t buckets) {
  // The old table holds the slots [lo, hi]; kEmptySlot marks an empty one.
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  // Before the first segment only slot 0 is filled, with value 0. After each round cur holds hi -
  // lo + 1 entries and both end slots are filled.
  std::vector<double> cur{0.0};
  std::vector<double> next;
  std::vector<std::uint8_t> choice_buf;
  std::vector<std::uint8_t> choices;
  std::vector<ChoiceRow> rows;
  rows.reserve(menus.size());
  std::vector<std::uint64_t> widths;

  for (const std::vector<TriceOption>& menu : menus) {
    widths.clear();
    for (const TriceOption& o : menu) widths.push_back(option_buckets(o));
    const std::uint64_t wmin = *std::ranges::min_element(widths);
    const std::uint64_t wmax = *std::ranges::max_element(widths);
    if (lo + wmin > buckets) return std::nullopt;  // nothing fits from here on
    const std::uint64_t nlo = lo + wmin;
    const std::uint64_t nhi = std::min(hi + wmax, buckets);
    const std::size_t width = static_cast<std::size_t>(nhi - nlo + 1);
    next.assign(width, kEmptySlot);
    // A 0 here can also mean option 0, so only next tells whether a slot is filled; the walk back
    // visits filled slots only.
    choice_buf.assign(width, 0);
    // Slots in ascending order, options in menu order: a candidate replaces
    // only a strictly smaller value, so equal values keep the earlier entry.
    for (std::uint64_t b = lo; b <= hi; ++b) {
      const double v = cur[static_cast<std::size_t>(b - lo)];
      if (v == kEmptySlot) continue;
      for (std::size_t i = 0; i < menu.size(); ++i) {
        const std::uint64_t nb = b + widths[i];
        if (nb > buckets) continue;
        const double candidate = v + menu[i].value;
        const std::size_t at = static_cast<std::size_t>(nb - nlo);
        if (candidate > next[at]) {
          next[at] = candidate;
          choice_buf[at] = static_cast<std::uint8_t>(i);
        }
      }
    }
    // Keep only the filled span of the new table.
    std::size_t first = 0;
    while (first < width && next[first] == kEmptySlot) ++first;
    // Slot lo is filled and its narrowest option fits, so this is reached only when no sum
    // compares greater than the empty marker, as with NaN values.
    if (first == width) return std::nullopt;
    std::size_t last = width - 1;
    while (next[last] == kEmptySlot) --last;
    // The offset is the size of choices before the insert below, so the two steps must keep this
    // order.
    rows.push_back({nlo + first, choices.size(), last - first + 1});
    choices.insert(choices.end(), choice_buf.begin() + static_cast<std::ptrdiff_t>(first),
                   choice_buf.begin() + static_cast<std::ptrdiff_t>(last + 1));
    cur.assign(next.begin() + static_cast<std::ptrdiff_t>(first),
               next.begin() + static_cast<std::ptrdiff_t>(last + 1));
    lo = nlo + first;
    hi = nlo + last;
  }

  // The best slot: ties go to the higher slot, the plan using more budget.
  std::uint64_t best = 0;
  bool found = false;
  for (std::uint64_t b = lo; b <= hi; ++b) {
    const double v = cur[static_cast<std::size_t>(b - lo)];
    if (v == kEmptySlot) continue;
    // Until a filled slot is found, best may lie below lo, so found is tested before best serves
    // as an index.
    if (!found || v >= cur[static_cast<std::size_t>(best - lo)]) best = b;
    found = true;
  }
  if (!found) return std::nullopt;

  // Walk back: the option chosen at a slot came from the slot its width lower.
  std::vector<std::size_t> plan(menus.size());
  std::uint64_t slot = best;
  // With chosen widths 2 and 1 and best slot 3, the second segment is read at slot 3, the first at
  // slot 3 - 1 = 2, and the walk ends at slot 0.
  for (std::size_t k = menus.size(); k-- > 0;) {
    const ChoiceRow& row = rows[k];
    const std::size_t i = choices[row.offset + static_cast<std::size_t>(slot - row.lo)];
    plan[k] = i;
    slot -= option_buckets(menus[k][i]);
  }
  return plan;
}

TricePolicy build_trice_policy(const std::vector<TriceSegment>& segments, double budget_ratio) {
  std::uint64_t baseline_sum = 0;
  for (const TriceSegment& s : segments) baseline_sum += s.original_tokens;
  const std::uint32_t baseline = tokens::from_u64(baseline_sum);
  const std::uint32_t budget = requested_budget(budget_ratio, baseline);

  std::vector<std::vector<TriceOption>> menus;
  menus.reserve(segments.size());
  std::uint64_t floor = 0;
  for (const TriceSegment& s : segments) {
    menus.push_back(trice_segment_options(s));
    const std::vector<TriceOption>& menu = menus.back();
    floor += menu.empty() ? 1 : menu[cheapest_option(menu)].tokens;
  }
  // With a budget of 100 and cheapest options summing to 300, planning uses 300, which gives 3
  // buckets of 128; the policy still records 100.
  const std::uint64_t planning = std::max<std::uint64_t>(budget, floor);
  const std::uint64_t buckets =
      std::max<std::uint64_t>((planning + kTriceBucketSize - 1) / kTriceBucketSize, 1);

  std::vector<std::size_t> plan;
  if (auto chosen = trice_knapsack_plan(menus, buckets)) {
    plan = std::move(*chosen);
  } else {
    // Small options can need more buckets than their tokens suggest: two 1-token segments under a
    // budget of 2 need 2 buckets but get 1. The cheapest options sum to floor, so in tokens they
    // still fit the planning figure.
    plan.reserve(menus.size());
    for (const auto& menu : menus) plan.push_back(cheapest_option(menu));
  }

  TricePolicy policy;
  policy.budget_ratio = budget_ratio;
  policy.baseline_input_tokens = baseline;
  policy.budget_tokens = budget;
  policy.constraints = trice_constraints();
  policy.decisions.reserve(segments.size());
  std::uint64_t policy_sum = 0;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const TriceSegment& s = segments[k];
    const TriceOption& o = menus[k][plan[k]];
    TriceDecision d;
    d.segment_id = s.segment_id;
    d.step_id = s.step_id;
    d.state = s.state;
    d.action = std::string(o.action);
    d.original_tokens = s.original_tokens;
    d.policy_tokens = o.tokens;
    d.locked = s.locked;
    d.receipt = s.receipt;
    d.rehydrate_pointer = s.rehydrate_pointer;
    // Only the stored value is rounded; the knapsack compared the unrounded ones.
    d.value = text::round_half_away(o.value, 6);
    d.rationale = std::string(o.rationale);
    policy_sum += d.policy_tokens;
    policy.decisions.push_back(std::move(d));
  }
  policy.policy_tokens = tokens::from_u64(policy_sum);
  if (baseline != 0) {
    // Subtracting as doubles lets a policy larger than its baseline give a negative saving instead
    // of wrapping around. With 2000 of 3000 tokens the result is stored as 33.33.
    const double saved =
        (static_cast<double>(baseline) - static_cast<double>(policy.policy_tokens)) /
        static_cast<double>(baseline);
    policy.projected_input_savings_pct = std::round(saved * 10000.0) / 100.0;
  }
  policy.budget_exceeded = policy.policy_tokens > policy.budget_tokens;
  return policy;
}

}  // namespace kf
