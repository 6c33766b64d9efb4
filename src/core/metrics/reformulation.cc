#include "core/metrics/reformulation.h"

#include <unordered_map>

#include <fmt/format.h>

#include "core/metrics/case_map.h"
#include "core/metrics/step_text.h"
#include "core/text/format.h"
#include "core/text/unicode.h"

namespace kf {
namespace {

// The part of `word` from its first through its last alphabetic character;
// empty when it has none.
std::string_view letters_span(std::string_view word) {
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t start = pos;
    char32_t c = 0;
    text::next_scalar(word, pos, c);
    if (text::is_alphabetic(c)) {
      if (begin == std::string_view::npos) begin = start;
      end = pos;
    }
  }
  if (begin == std::string_view::npos) return {};
  return word.substr(begin, end - begin);
}

}  // namespace

std::vector<std::string> letter_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view piece : text::split_words(text)) {
    const std::string_view letters = letters_span(piece);
    if (letters.empty()) continue;
    std::string lowered = text::lower_case(letters);
    if (!lowered.empty()) words.push_back(std::move(lowered));
  }
  return words;
}

void insert_word_bigrams(const std::vector<std::string>& words, WordBigramSet& set) {
  for (std::size_t k = 0; k + 1 < words.size(); ++k) set.emplace(words[k], words[k + 1]);
}

WordBigramSet word_bigram_set(std::string_view text) {
  WordBigramSet set;
  insert_word_bigrams(letter_words(text), set);
  return set;
}

std::optional<Reformulation> reformulation_of_step(const TraceStep& step) {
  if (!step.input_context || step.input_context->empty()) return std::nullopt;
  const std::string_view content = step.content;
  const std::string_view sentence =
      text::trim_white_space(content.substr(0, content.find_first_of(".!?")));
  if (sentence.empty()) return std::nullopt;
  const WordBigramSet a = word_bigram_set(sentence);
  const WordBigramSet b = word_bigram_set(*step.input_context);
  if (a.empty() && b.empty()) return std::nullopt;
  std::size_t common = 0;
  for (const WordBigram& pair : a) common += b.count(pair);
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
