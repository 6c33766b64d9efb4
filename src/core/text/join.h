// Joining texts with a separator, for the lists the reports and help texts
// print ("3, 5, 8", "a; b").
// Thread-safety: a pure function.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kf::text {

// `parts` in order with `sep` between neighbours: {"a", "b"} and ", " give
// "a, b"; no parts give "".
std::string join(std::span<const std::string> parts, std::string_view sep);

}  // namespace kf::text
