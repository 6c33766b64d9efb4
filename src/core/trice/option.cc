/*
 * Builds the menu of actions for one segment. The segment's state picks four base weights, each
 * action scales them with its own multipliers and sets a token target, and TriceOption::make turns
 * both into a value and a token cost. A locked segment bypasses this scoring and gets one fixed
 * option.
 */
#include "core/trice/option.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kf {
namespace {

struct StateWeights {
  double w1, w2, w3, w4;
};

// The base weights of an unlocked segment by its state; any state not named
// takes the weights of "unknown".
StateWeights trice_state_weights(std::string_view state) {
  if (state == kStateExpired) return {0.24, 0.16, 0.05, 0.18};
  if (state == kStateRedundant) return {0.18, 0.12, 0.06, 0.22};
  if (state == kStateDistractor) return {0.12, 0.10, 0.04, 0.22};
  if (state == kStateRehydratable) return {0.72, 0.30, 0.18, 0.25};
  return {0.58, 0.55, 0.10, 0.55};
}

// One row of the action table; the multipliers scale the state's weights one by one.
struct TriceAction {
  std::string_view action;
  // The target is o itself up to `floor` tokens, else max(round(share x o), floor).
  double share;
  std::uint32_t floor;
  StateWeights multipliers;
  std::string_view rationale;
};

// The menu keeps the order of these rows.
constexpr std::array<TriceAction, 5> kTriceActions = {{
    {kActionKeep, 1.0, 0, {1, 1, 1, 1}, "full segment retained"},
    {kActionExtract, 0.45, 32, {0.88, 0.55, 0.55, 0.42}, "extractive compression"},
    {kActionSummarize, 0.25, 24, {0.7, 0.42, 0.4, 0.7}, "short natural-language state summary"},
    {kActionLazyRecall, 0.12, 20, {0.55, 0.35, 0.85, 0.45}, "receipt plus rehydration pointer"},
    {kActionMaskWithReceipt,
     0.07,
     12,
     {0.28, 0.18, 0.55, 0.38},
     "drop text, retain cryptographic receipt"},
}};

// round(x) half away from zero, clamped to the unsigned 32-bit range.
std::uint32_t round_to_u32(double x) {
  const double r = std::round(x);
  // Written as a negation so that NaN also gives 0; converting NaN or an out-of-range double to an
  // integer is undefined.
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

// Keep has floor 0 and so always targets o. Extract with share 0.45 and floor 32 gives 450 for
// 1000 tokens, 32 for 60 (27 is below the floor) and 20 for 20.
std::uint32_t action_target(const TriceAction& a, std::uint32_t o) {
  if (a.floor == 0 || o <= a.floor) return o;
  return std::max(round_to_u32(a.share * static_cast<double>(o)), a.floor);
}

}  // namespace

TriceOption TriceOption::make(std::uint32_t original_tokens, std::string_view action,
                              std::uint32_t target, double w1, double w2, double w3, double w4,
                              std::string_view rationale) {
  const double r = static_cast<double>(target) /
                   static_cast<double>(std::max<std::uint32_t>(original_tokens, 1));
  TriceOption option;
  // Only views are stored, so the texts passed in must outlive the option; the table's are
  // literals.
  option.action = action;
  option.rationale = rationale;
  // The parentheses fix the order of the additions, on which the last bits of the sum depend. Keep
  // in an unknown state with 100 tokens has r = 1 and gives 0.58 - 0.77 - 0.8 + 0.05 - 0.605 =
  // -1.545.
  option.value = (((w1 + (-1.4 * w2)) + (-0.8 * r)) + (0.5 * w3)) + (-1.1 * w4);
  // The upper bound is applied last, so an empty segment costs 0 tokens, not 1.
  option.tokens = std::min(std::max<std::uint32_t>(target, 1), original_tokens);
  return option;
}

std::vector<TriceOption> trice_segment_options(const TriceSegment& segment) {
  if (segment.locked) {
    TriceOption option;
    option.action = segment.step_id < 3 ? kActionAnchorPrefix : kActionKeep;
    option.rationale = kLockedRationale;
    option.value = kLockedOptionValue;
    option.tokens = segment.original_tokens;
    return {option};
  }
  const StateWeights w = trice_state_weights(segment.state);
  std::vector<TriceOption> menu;
  menu.reserve(kTriceActions.size());
  for (const TriceAction& a : kTriceActions) {
    const StateWeights& m = a.multipliers;
    menu.push_back(TriceOption::make(segment.original_tokens, a.action,
                                     action_target(a, segment.original_tokens), w.w1 * m.w1,
                                     w.w2 * m.w2, w.w3 * m.w3, w.w4 * m.w4, a.rationale));
  }
  return menu;
}

}  // namespace kf
