// Which fixes `apply` writes into a prompt file. By default only the safe
// prompt-text fixes aimed at the system prompt: those add wording and change
// no behaviour of the agent's tools or control flow. `all` widens the choice
// to every safe and needs-review fix; dangerous fixes need `force` on top.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/model/fix.h"

namespace kf {

// The fixes to apply, pointing into `fixes`, in input order: a safe fix of a
// prompt-text kind whose target is exactly "system_prompt", or any safe fix
// with `all`; a needs-review fix with `all`; a dangerous fix with `all` and
// `force` together. Nothing is reordered or de-duplicated. Never fails.
std::vector<const Fix*> select_fixes_to_apply(std::span<const Fix> fixes, bool all, bool force);

// The estimated savings of `fixes` together. Fixes overlap (a repeated step
// is a loop's, a misfire's and a compression's saving at once), so each step
// is counted once, at the largest share any of the fixes takes from it
// (`overlapped` says whether that left out any share). A fix that records no
// step shares (a fixes file from before they were recorded) adds its whole
// estimate; the total is then capped at `trace_tokens` when that is known,
// and `capped` says whether it was.
struct FixSavingsSum {
  std::uint32_t tokens = 0;
  bool overlapped = false;
  bool capped = false;
};
FixSavingsSum sum_fix_savings(std::span<const Fix* const> fixes,
                              std::optional<std::uint32_t> trace_tokens);

}  // namespace kf
