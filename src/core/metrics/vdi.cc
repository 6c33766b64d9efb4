#include "core/metrics/vdi.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics/fast_text.h"
#include "core/text/case_map.h"
#include "core/text/unicode.h"

namespace kf {

namespace {

// Offender counts by index into PREAMBLE_PHRASES and FILLER_WORDS. Fixed
// slots instead of a table keyed by text: both lists are short and known.
struct OffenderCounts {
  std::array<std::uint64_t, PREAMBLE_PHRASES.size()> phrases{};
  std::array<std::uint64_t, FILLER_WORDS.size()> fillers{};
};

char ascii_fold(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool is_ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// For each byte, the bit set of the phrases whose byte at `offset` it is.
constexpr std::array<std::uint16_t, 256> phrase_bytes(std::size_t offset) {
  static_assert(PREAMBLE_PHRASES.size() <= 16);
  std::array<std::uint16_t, 256> bytes{};
  for (std::size_t k = 0; k < PREAMBLE_PHRASES.size(); ++k) {
    bytes[static_cast<unsigned char>(PREAMBLE_PHRASES[k][offset])] |=
        static_cast<std::uint16_t>(1u << k);
  }
  return bytes;
}
constexpr std::array<std::uint16_t, 256> kPhraseFirst = phrase_bytes(0);
constexpr std::array<std::uint16_t, 256> kPhraseSecond = phrase_bytes(1);
static_assert(std::all_of(PREAMBLE_PHRASES.begin(), PREAMBLE_PHRASES.end(),
                          [](std::string_view p) { return p.size() >= 2; }));

// Adds to `counts` the non-overlapping occurrences of each phrase in `s`,
// found left to right, as count_occurrences does phrase by phrase. With
// `Fold`, A-Z in `s` compare as a-z: on ASCII text that is exactly the
// full lower-casing, so the text need not be copied. One pass over `s`
// serves all phrases (the phrases are lower-case ASCII).
template <bool Fold>
void count_phrases(std::string_view s, std::array<std::size_t, PREAMBLE_PHRASES.size()>& counts) {
  std::array<std::size_t, PREAMBLE_PHRASES.size()> next_free{};  // where a new match may start
  if (s.size() < 2) return;
  // Candidates are the phrases whose first two bytes match; each byte is
  // folded once, as the second of one pair and then the first of the next.
  char second = Fold ? ascii_fold(s[0]) : s[0];
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    const char first = second;
    second = Fold ? ascii_fold(s[i + 1]) : s[i + 1];
    std::uint16_t candidates = kPhraseFirst[static_cast<unsigned char>(first)] &
                               kPhraseSecond[static_cast<unsigned char>(second)];
    while (candidates != 0) {
      const auto k = static_cast<std::size_t>(__builtin_ctz(candidates));
      candidates = static_cast<std::uint16_t>(candidates & (candidates - 1));
      const std::string_view phrase = PREAMBLE_PHRASES[k];
      if (i < next_free[k] || s.size() - i < phrase.size()) continue;
      bool match = true;
      for (std::size_t j = 2; j < phrase.size() && match; ++j) {
        match = (Fold ? ascii_fold(s[i + j]) : s[i + j]) == phrase[j];
      }
      if (!match) continue;
      ++counts[k];
      next_free[k] = i + phrase.size();
    }
  }
}

// Shannon entropy in bits of byte counts summing to `length` (not 0), the
// terms added in byte order. With `ascii`, the bytes from 0x80 on are known
// to be absent; absent bytes add no term, so runs of four are passed over.
double byte_entropy(const std::array<std::size_t, 256>& counts, std::size_t length, bool ascii) {
  const double n = static_cast<double>(length);
  double h = 0.0;
  const std::size_t end = ascii ? 0x80 : counts.size();
  for (std::size_t run = 0; run < end; run += 4) {
    if ((counts[run] | counts[run + 1] | counts[run + 2] | counts[run + 3]) == 0) continue;
    for (std::size_t b = run; b < run + 4; ++b) {
      if (counts[b] == 0) continue;
      const double p = static_cast<double>(counts[b]) / n;
      h -= p * std::log2(p);
    }
  }
  return h;
}

constexpr int kNoListWord = -1;
constexpr int kArticle = -2;

// Words longer than this are in neither list.
constexpr std::size_t kLongestListed = 16;
static_assert(std::all_of(FILLER_WORDS.begin(), FILLER_WORDS.end(),
                          [](std::string_view w) { return w.size() <= kLongestListed; }));
static_assert(std::all_of(ARTICLES.begin(), ARTICLES.end(),
                          [](std::string_view w) { return w.size() <= kLongestListed; }));

// Words longer than this are no article.
constexpr std::size_t kLongestArticle =
    std::max_element(ARTICLES.begin(), ARTICLES.end(),
                     [](std::string_view x, std::string_view y) { return x.size() < y.size(); })
        ->size();

// For each length, the bit set of the filler words of that length, so a
// word is compared only with the few of its own length.
constexpr std::array<std::uint32_t, kLongestListed + 1> fillers_by_length() {
  static_assert(FILLER_WORDS.size() <= 32);
  std::array<std::uint32_t, kLongestListed + 1> by_length{};
  for (std::size_t k = 0; k < FILLER_WORDS.size(); ++k) {
    by_length[FILLER_WORDS[k].size()] |= std::uint32_t{1} << k;
  }
  return by_length;
}
constexpr std::array<std::uint32_t, kLongestListed + 1> kFillersByLength = fillers_by_length();

// What a normalised word is: its index in FILLER_WORDS, kArticle, or
// kNoListWord.
int list_kind(std::string_view norm) {
  if (norm.size() > kLongestListed) return kNoListWord;
  for (std::uint32_t c = kFillersByLength[norm.size()]; c != 0; c &= c - 1) {
    const auto k = static_cast<std::size_t>(__builtin_ctz(c));
    // The first byte rules out most words without a comparison call.
    if (FILLER_WORDS[k][0] == norm[0] && FILLER_WORDS[k] == norm) return static_cast<int>(k);
  }
  if (norm.size() > kLongestArticle) return kNoListWord;
  const bool article = std::find(ARTICLES.begin(), ARTICLES.end(), norm) != ARTICLES.end();
  return article ? kArticle : kNoListWord;
}

// The index in FILLER_WORDS of normalised_word(word), kArticle for an
// article, else kNoListWord. An ASCII word is trimmed and folded in place:
// for ASCII, trim_to_letters keeps A-Z and a-z only and the lower-casing is
// A-Z -> a-z, so no copy is needed; other words take the general path.
int classify_word(std::string_view word, bool ascii) {
  if (!ascii)
    ascii = std::all_of(word.begin(), word.end(),
                        [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (!ascii) return list_kind(normalised_word(word));
  std::size_t first = 0, last = word.size();
  while (first < last && !is_ascii_letter(word[first])) ++first;
  while (last > first && !is_ascii_letter(word[last - 1])) --last;
  if (first == last || last - first > kLongestListed) return kNoListWord;
  std::array<char, kLongestListed> folded;
  for (std::size_t k = first; k < last; ++k) folded[k - first] = ascii_fold(word[k]);
  return list_kind(std::string_view(folded.data(), last - first));
}

VdiStepResult measure_step(const TraceStep& step, OffenderCounts& offenders,
                           std::vector<std::string_view>& words) {
  VdiStepResult out;
  out.step_id = step.id;
  const std::string_view content = step.content;
  std::array<std::size_t, 256> byte_counts{};
  for (unsigned char ch : content) ++byte_counts[ch];
  const bool ascii = std::all_of(byte_counts.begin() + 0x80, byte_counts.end(),
                                 [](std::size_t n) { return n == 0; });

  // The phrases are matched in the lower-cased content.
  std::array<std::size_t, PREAMBLE_PHRASES.size()> found{};
  if (ascii) {
    count_phrases<true>(content, found);
  } else {
    count_phrases<false>(text::lower_case(content), found);
  }
  std::uint64_t phrases = 0;
  for (std::size_t k = 0; k < found.size(); ++k) {
    offenders.phrases[k] += found[k];
    phrases += found[k];
  }

  std::uint64_t fillers = 0, articles = 0;
  fast_split_words_into(content, words);
  for (std::string_view word : words) {
    const int kind = classify_word(word, ascii);
    if (kind >= 0) {
      ++fillers;
      ++offenders.fillers[static_cast<std::size_t>(kind)];
    } else if (kind == kArticle) {
      ++articles;
    }
  }
  out.total_words = words.size();
  out.filler_count = std::min<std::uint64_t>(out.total_words, 3 * phrases + fillers + articles);
  out.score = out.total_words == 0 ? 1.0
                                   : static_cast<double>(out.total_words - out.filler_count) /
                                         static_cast<double>(out.total_words);
  out.entropy_flagged =
      out.total_words > 0 && byte_entropy(byte_counts, content.size(), ascii) < kVdiLowEntropyBits;
  out.low_density = out.score < kVdiLowDensity;
  return out;
}

}  // namespace

VdiResult compute_vdi(const Trace& trace) {
  VdiResult result;
  result.target = kVdiTarget;
  OffenderCounts offenders;
  std::vector<std::string_view> words;  // reused from step to step
  std::uint64_t total_words = 0, filler = 0;
  result.step_results.reserve(trace.steps.size());
  for (const TraceStep& step : trace.steps) {
    VdiStepResult r = measure_step(step, offenders, words);
    total_words += r.total_words;
    filler += r.filler_count;
    if (r.low_density) result.low_density_steps.push_back(r.step_id);
    if (r.entropy_flagged) result.entropy_low_steps.push_back(r.step_id);
    result.step_results.push_back(std::move(r));
  }
  result.score = total_words == 0 ? 1.0
                                  : std::min(1.0, static_cast<double>(total_words - filler) /
                                                      static_cast<double>(total_words));

  // Every offender seen, in ascending byte order of its text (the two lists
  // share no text).
  std::vector<TextCount> ranked;
  auto add = [&](std::string_view text, std::uint64_t count) {
    if (count == 0) return;
    const auto capped = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    ranked.emplace_back(std::string(text), capped);
  };
  for (std::size_t k = 0; k < PREAMBLE_PHRASES.size(); ++k)
    add(PREAMBLE_PHRASES[k], offenders.phrases[k]);
  for (std::size_t k = 0; k < FILLER_WORDS.size(); ++k) add(FILLER_WORDS[k], offenders.fillers[k]);
  std::sort(ranked.begin(), ranked.end(),
            [](const TextCount& a, const TextCount& b) { return a.first < b.first; });
  // A stable sort by count then leaves equal counts in text order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const TextCount& a, const TextCount& b) { return a.second > b.second; });
  if (ranked.size() > kVdiTopOffenders) ranked.resize(kVdiTopOffenders);
  result.top_offenders = std::move(ranked);
  result.pass = result.score >= kVdiTarget;
  return result;
}

}  // namespace kf
