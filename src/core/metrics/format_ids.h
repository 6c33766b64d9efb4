// Decimal texts of step ids for the flag details and report messages, which
// join them themselves ("3→5→9", "3, 4").
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kf {

// The decimal text of each id, in the same order: no sign, no leading zeros,
// no padding, no separators. An empty list gives an empty list.
std::vector<std::string> u32s_to_strings(std::span<const std::uint32_t> ids);

}  // namespace kf
