/*
 * Scores how much a step's opening sentence repeats its input context, as shared adjacent word
 * pairs over all distinct pairs, and turns high scores into flags. The detection pass takes steps
 * one at a time: each text becomes word views held in thread-local buffers, then a sorted pair
 * list, and the two lists are merged to count the overlap. Flagging is a separate pass that
 * matches detections to steps by id, so it can run on the results later.
 */
#include "core/metrics/reformulation.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "core/metrics/fast_text.h"
#include "core/metrics/step_text.h"
#include "core/metrics/word_lists.h"
#include "core/text/case_map.h"
#include "core/text/format.h"
#include "core/text/unicode.h"

namespace kf {

std::vector<std::string> letter_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view piece : fast_split_words(text)) {
    std::string word = normalised_word(piece);
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

void insert_word_bigrams(const std::vector<std::string>& words, WordBigramSet& set) {
  // Written as k + 1 < size because size() - 1 would wrap for an empty list; fewer than two words
  // add nothing.
  for (std::size_t k = 0; k + 1 < words.size(); ++k) set.emplace(words[k], words[k + 1]);
}

WordBigramSet word_bigram_set(std::string_view text) {
  WordBigramSet set;
  insert_word_bigrams(letter_words(text), set);
  return set;
}

namespace {

using BigramView = std::pair<std::string_view, std::string_view>;

// The letter_words of a text as views, reused from call to call: into the
// text's lower-casing for ASCII text (which lower-cases byte for byte, so
// trimming the lower-cased words to their letters gives the normalised
// words), else into the strings letter_words returns.
struct LetterWordViews {
  std::string lowered;
  std::vector<std::string> owned;
  std::vector<std::string_view> words;

  void assign(std::string_view text) {
    if (text::is_ascii(text)) {
      text::ascii_lower_case_into(text, lowered);
      // The views point into `lowered`, so it must be filled first, and the next assign
      // invalidates them.
      fast_split_words_into(lowered, words);
      std::transform(words.begin(), words.end(), words.begin(), trim_to_letters);
      // Dropping letterless words before pairing makes their neighbours adjacent: "step 42 done"
      // yields the pair (step, done), as letter_words does.
      std::erase_if(words, [](std::string_view w) { return w.empty(); });
    } else {
      owned = letter_words(text);
      words.assign(owned.begin(), owned.end());
    }
  }
};

// The distinct bigrams of `words` as views into it, sorted: the same pairs
// as word_bigram_set, without a tree node and two strings per pair.
std::vector<BigramView> sorted_bigrams(const std::vector<std::string_view>& words) {
  std::vector<BigramView> pairs;
  // Without the guard, size() - 1 would wrap for no words and reserve would throw.
  if (words.size() >= 2) pairs.reserve(words.size() - 1);
  for (std::size_t k = 0; k + 1 < words.size(); ++k) pairs.emplace_back(words[k], words[k + 1]);
  // unique removes only adjacent repeats, so the sort comes first; common_count relies on the same
  // order.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

// The number of pairs in both sorted, distinct lists.
std::size_t common_count(const std::vector<BigramView>& a, const std::vector<BigramView>& b) {
  std::size_t common = 0;
  // The smaller front pair cannot occur later in the other list, so its side advances; equal pairs
  // count once and advance both.
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++common;
      ++i;
      ++j;
    }
  }
  return common;
}

}  // namespace

std::optional<Reformulation> reformulation_of_step(const TraceStep& step) {
  if (!step.input_context || step.input_context->empty()) return std::nullopt;
  const std::string_view content = step.content;
  // Without a terminator find_first_of returns npos and the whole content is taken; content that
  // starts with one gives an empty sentence.
  const std::string_view sentence =
      fast_trim_white_space(content.substr(0, content.find_first_of(".!?")));
  if (sentence.empty()) return std::nullopt;
  // Two buffers, because the pair lists below view both texts at once.
  thread_local LetterWordViews sentence_words, context_words;
  sentence_words.assign(sentence);
  context_words.assign(*step.input_context);
  const std::vector<BigramView> a = sorted_bigrams(sentence_words.words);
  const std::vector<BigramView> b = sorted_bigrams(context_words.words);
  // Two empty lists would make the ratio 0 / 0; if just one is empty, the ratio is 0.
  if (a.empty() && b.empty()) return std::nullopt;
  const std::size_t common = common_count(a, b);
  // Shared pairs are in both sizes, so they are subtracted once: 8 and 9 pairs with 7 in common
  // give 10, a ratio of 0.7, which still qualifies.
  const std::size_t all = a.size() + b.size() - common;
  const double ratio = static_cast<double>(common) / static_cast<double>(all);
  if (ratio >= kReformulationJaccard) return Reformulation{ratio, step.id};
  return std::nullopt;
}

std::vector<Reformulation> detect_reformulations(std::span<const TraceStep> steps) {
  std::vector<Reformulation> found;
  for (const TraceStep& step : steps) {
    if (auto detection = reformulation_of_step(step)) found.push_back(*detection);
  }
  return found;
}

void apply_reformulation_flags(std::span<TraceStep> steps,
                               std::span<const Reformulation> detections) {
  std::unordered_map<std::uint32_t, double> first_ratio;
  // try_emplace keeps the first ratio when an id is detected twice; every step with that id then
  // gets that ratio.
  for (const auto& [ratio, id] : detections) first_ratio.try_emplace(id, ratio);
  for (TraceStep& step : steps) {
    const auto it = first_ratio.find(step.id);
    if (it == first_ratio.end() || has_flag(step, StepFlag::Reformulation)) continue;
    append_flag(step, StepFlag::Reformulation,
                fmt::format("reformulates input context ({}% bigram overlap)",
                            text::format_fixed(it->second * 100.0, 0)));
  }
}

}  // namespace kf
