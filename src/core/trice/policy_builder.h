// The policy builder: chooses one option per segment so that the chosen
// token costs fit a budget and the summed value is as high as possible, a
// multiple-choice knapsack solved by dynamic programming over buckets of 128
// tokens. Locked segments are never dropped to meet a budget, so a plan may
// exceed the requested budget; the policy says so.
//
// Cost: time grows with the number of segments times the reachable buckets
// (five options tried from each filled bucket); memory with the same product
// at one byte per filled bucket (the option chosen there; the source bucket
// follows from the option's width), plus two rows of values.
// Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/trice/option.h"
#include "core/trice/policy.h"
#include "core/trice/segment.h"

namespace kf {

// The policy of `segments` under `budget_ratio` of their baseline tokens
// (requested budget round(ratio x baseline), at least 1; planning budget at
// least the sum of the segments' cheapest options). Of plans of equal value
// the one using more buckets wins; equal plans in one bucket keep the one
// reached first (lower source bucket, then earlier option). When no plan
// fits whole buckets, every segment takes its cheapest option. Any ratio is
// accepted; the command checks its range.
// The knapsack itself: the index of the option chosen from each menu, over
// the table of slots 0 to `buckets` (an option takes ceil(max(tokens, 1) /
// 128) slots), by the rules above; none when no slot is filled at the end.
std::optional<std::vector<std::size_t>> trice_knapsack_plan(
    const std::vector<std::vector<TriceOption>>& menus, std::uint64_t buckets);

TricePolicy build_trice_policy(const std::vector<TriceSegment>& segments, double budget_ratio);

}  // namespace kf
