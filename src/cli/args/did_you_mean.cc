/*
 * Scores how alike two texts are and picks the closest candidate from a list. Texts are decoded to
 * scalar values first, so positions count characters, not bytes. most_similar runs jaro on each
 * candidate and keeps the best score so far.
 */
#include "cli/args/did_you_mean.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/text/unicode.h"

namespace kf::cli {
namespace {

std::u32string decode(std::string_view s) {
  std::u32string out;
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < s.size()) {
    text::next_scalar(s, pos, c);
    out.push_back(c);
  }
  return out;
}

}  // namespace

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = decode(a_text);
  const std::u32string b = decode(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;

  const std::size_t half = std::max(a.size(), b.size()) / 2;
  // Equal characters match only within this distance: two texts of length 5 give half 2 and window
  // 1. The test for 0 keeps the subtraction from wrapping when both texts have one character.
  const std::size_t window = half == 0 ? 0 : half - 1;
  std::vector<bool> a_used(a.size(), false);
  std::vector<bool> b_used(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_used[j] && a[i] == b[j]) {
        a_used[i] = true;
        b_used[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;

  // Matched characters that stand in a different order; each transposition
  // is two of them.
  std::size_t out_of_order = 0;
  // Both sides have equally many used characters, so the scan for the next one stays inside b.
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_used[i]) continue;
    while (!b_used[j]) ++j;
    if (a[i] != b[j]) ++out_of_order;
    ++j;
  }
  // "build" and "biuld" give m = 5 and t = 1, so (1 + 1 + 0.8) / 3 = 0.93.
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(out_of_order) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) /
         3.0;
}

std::optional<std::string_view> most_similar(std::string_view text,
                                             std::span<const std::string_view> candidates) {
  // The result is a view of the candidate's own text, which must outlive it.
  std::optional<std::string_view> best;
  double best_score = 0.0;
  for (std::string_view c : candidates) {
    const double score = jaro(text, c);
    if (score > 0.7 && (!best || score >= best_score)) {
      best = c;
      best_score = score;
    }
  }
  return best;
}

}  // namespace kf::cli
