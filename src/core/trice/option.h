// The candidate actions of one context segment: keep it, extract from it,
// summarise it, recall it lazily or mask it behind its receipt, each with a
// token cost and a value (higher is better) that the policy builder weighs
// against the budget. A locked segment has one option only: it stays whole.
// Thread-safety: pure functions and constants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/trice/segment.h"

namespace kf {

// The action texts.
inline constexpr std::string_view kActionKeep = "keep";
inline constexpr std::string_view kActionExtract = "extract";
inline constexpr std::string_view kActionSummarize = "summarize";
inline constexpr std::string_view kActionLazyRecall = "lazy_recall";
inline constexpr std::string_view kActionMaskWithReceipt = "mask_with_receipt";
inline constexpr std::string_view kActionAnchorPrefix = "anchor_prefix";

// The one option of a locked segment: its value and rationale.
inline constexpr double kLockedOptionValue = 1.35;
inline constexpr std::string_view kLockedRationale = "locked anchor kept byte-for-byte";

struct TriceOption {
  std::string_view action;
  std::string_view rationale;
  double value = 0.0;
  std::uint32_t tokens = 0;

  // An option of an unlocked segment of `original_tokens` whose action aims
  // at `target` tokens, from the state's weights times the action's
  // multipliers: value = w1 - 1.4 w2 - 0.8 r + 0.5 w3 - 1.1 w4 (in this
  // order), r = target / max(original_tokens, 1); tokens = target clamped to
  // [1, original_tokens]. The value uses the target before the clamp.
  static TriceOption make(std::uint32_t original_tokens, std::string_view action,
                          std::uint32_t target, double w1, double w2, double w3, double w4,
                          std::string_view rationale);

  friend bool operator==(const TriceOption&, const TriceOption&) = default;
};

// The menu of `segment`: for a locked one a single option (anchor_prefix for
// step ids below 3, else keep) at its whole tokens and value 1.35; for any
// other the five actions keep, extract, summarize, lazy_recall and
// mask_with_receipt, in this order.
std::vector<TriceOption> trice_segment_options(const TriceSegment& segment);

}  // namespace kf
