// Decimal texts of step ids and of step-id pairs for the flag details, the
// report messages and the simulate command, which join them themselves
// ("3→5→9", "3, 4", "6+7, 9+10").
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kf {

// The decimal text of each id, in the same order: no sign, no leading zeros,
// no padding, no separators. An empty list gives an empty list.
std::vector<std::string> u32s_to_strings(std::span<const std::uint32_t> ids);

// "{first}+{second}" of each pair in decimal, in the same order, no spaces:
// (3, 4) gives "3+4".
std::vector<std::string> step_pairs_to_strings(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs);

}  // namespace kf
