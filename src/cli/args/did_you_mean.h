// Generic parsing machinery: text similarity for the "did you mean" tips of
// usage errors.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kf::cli {

// The Jaro similarity of `a` and `b` in [0, 1], counted in Unicode scalar
// values (invalid bytes count one each). Two empty texts are equal (1).
double jaro(std::string_view a, std::string_view b);

// The candidate most similar to `text`, if any is strictly above 0.7; among
// equal similarities the later candidate wins.
std::optional<std::string_view> most_similar(std::string_view text,
                                             std::span<const std::string_view> candidates);

}  // namespace kf::cli
