/*
 * Normalises words and tests them against the fixed lists. The list tests expect text already
 * passed through normalised_word, because they compare bytes: "Really" is no filler word, "really"
 * is. Each test first consults a small bit table built at compile time from the same list, and
 * walks the list only when that table allows a match.
 */
#include "core/metrics/word_lists.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/metrics/fast_text.h"
#include "core/text/case_map.h"
#include "core/text/unicode.h"

namespace kf {

namespace {

// The lengths and first bytes of a list's entries, a bit for each pair met:
// most words share no pair with any entry, and are told apart by one test
// before the list is walked.
template <std::size_t N>
struct ListHeads {
  static constexpr std::size_t kLongest = 32;
  std::array<std::array<std::uint64_t, 4>, kLongest + 1> bits{};

  constexpr explicit ListHeads(const std::array<std::string_view, N>& list) {
    for (const std::string_view entry : list) {
      // The tables are constexpr, so reaching this throw stops the build instead of failing at run
      // time.
      if (entry.empty() || entry.size() > kLongest) throw "list entry out of range";
      const auto first = static_cast<unsigned char>(entry[0]);
      // Four 64-bit words cover the 256 byte values. For "the", 't' is 116, which sets bit 52 of
      // bits[3][1].
      bits[entry.size()][first >> 6] |= std::uint64_t{1} << (first & 63);
    }
  }

  bool may_hold(std::string_view word) const {
    // Guards both the read of word[0] and the index into bits.
    if (word.empty() || word.size() > kLongest) return false;
    const auto first = static_cast<unsigned char>(word[0]);
    return ((bits[word.size()][first >> 6] >> (first & 63)) & 1) != 0;
  }
};

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, const ListHeads<N>& heads,
             std::string_view word) {
  // The heads must come from this same list, or entries would be missed. A set bit is only a hint:
  // "too" shares its pair with "the" and is rejected by the search.
  return heads.may_hold(word) && std::find(list.begin(), list.end(), word) != list.end();
}

constexpr ListHeads kFillerHeads(FILLER_WORDS);
constexpr ListHeads kArticleHeads(ARTICLES);
constexpr ListHeads kHedgeHeads(HEDGE_EXPRESSIONS);

}  // namespace

std::string_view trim_to_letters(std::string_view word) {
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < word.size()) {
    const std::size_t start = pos;
    const auto b = static_cast<unsigned char>(word[pos]);
    bool letter = false;
    if (b < 0x80) {
      ++pos;
      // Setting bit 0x20 folds upper case to lower; bytes below 'a' wrap to large values and fail
      // the test.
      letter = static_cast<unsigned char>((b | 0x20) - 'a') < 26;  // A-Z or a-z
    } else {
      text::next_scalar(word, pos, c);
      letter = text::is_alphabetic(c);
    }
    if (letter) {
      if (first == std::string_view::npos) first = start;
      // The end moves only past letters, so inner marks survive and trailing ones drop: "(very)"
      // gives first = 1, end = 5.
      end = pos;
    }
  }
  if (first == std::string_view::npos) return {};
  return word.substr(first, end - first);
}

std::string normalised_word(std::string_view word) {
  return text::lower_case(trim_to_letters(word));
}

bool is_filler_word(std::string_view normalised) {
  return in_list(FILLER_WORDS, kFillerHeads, normalised);
}

bool is_article(std::string_view normalised) {
  return in_list(ARTICLES, kArticleHeads, normalised);
}

bool is_single_word_hedge(std::string_view normalised) {
  // Without the space test, a text such as "i think" would match its list entry.
  return normalised.find(' ') == std::string_view::npos &&
         in_list(HEDGE_EXPRESSIONS, kHedgeHeads, normalised);
}

bool starts_with_preamble_phrase(std::string_view lowered) {
  const std::string_view rest = fast_trim_white_space(lowered);
  // A bare prefix is enough, with no word boundary: "let mention" matches "let me".
  return std::any_of(PREAMBLE_PHRASES.begin(), PREAMBLE_PHRASES.end(),
                     [rest](std::string_view phrase) { return rest.starts_with(phrase); });
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  // An empty needle is found everywhere and would never advance the search below.
  if (needle.empty()) return 0;
  std::size_t count = 0;
  // Resuming after the whole match keeps matches apart: "aa" occurs twice in "aaaa", not three
  // times.
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace kf
