#include "core/metrics/cce.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "core/metrics/step_text.h"
#include "core/text/format.h"
#include "core/text/unicode.h"

namespace kf {
namespace {

template <class Word>
std::string join_words(std::span<const Word> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

template <class Word>
std::vector<std::string> grams_of(std::span<const Word> words) {
  std::vector<std::string> grams;
  if (words.size() < kCceGramWords) return grams;
  grams.reserve(words.size() - kCceGramWords + 1);
  for (std::size_t i = 0; i + kCceGramWords <= words.size(); ++i)
    grams.push_back(join_words(words.subspan(i, kCceGramWords)));
  return grams;
}

// `fraction` of `tokens`, clamped to the u32 range and truncated.
std::uint32_t share_of(std::uint32_t tokens, double fraction) {
  const double v = fraction * static_cast<double>(tokens);
  if (!(v > 0.0)) return 0;
  constexpr double cap = std::numeric_limits<std::uint32_t>::max();
  return v >= cap ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
}

}  // namespace

std::vector<std::string> cce_step_texts(std::span<const TraceStep> steps) {
  std::vector<std::string> texts;
  texts.reserve(steps.size());
  for (const TraceStep& step : steps) texts.push_back(step.input_context.value_or(step.content));
  return texts;
}

std::vector<std::string> word_4grams(std::span<const std::string> words) {
  return grams_of(words);
}

std::vector<std::string> word_4grams(std::span<const std::string_view> words) {
  return grams_of(words);
}

std::vector<std::string> clone_words(std::span<const std::string_view> words) {
  return {words.begin(), words.end()};
}

CceResult compute_cce(const Trace& trace) {
  const std::vector<std::string> texts = cce_step_texts(trace.steps);
  std::uint64_t total = 0;
  for (const TraceStep& step : trace.steps) total += step.tokens;

  std::unordered_set<std::string> seen;
  std::vector<std::string> tail;  // the last at most three words seen
  std::uint64_t words_seen = 0;
  std::uint64_t duplicated = 0;
  CceResult r;

  std::vector<std::string_view> current;
  if (!texts.empty()) current = text::split_words(texts[0]);
  for (std::size_t u = 1; u < texts.size(); ++u) {
    // Absorb the previous step once: its words after the tail, so that grams
    // spanning the step boundary are seen too.
    std::vector<std::string_view> stream(tail.begin(), tail.end());
    stream.insert(stream.end(), current.begin(), current.end());
    for (std::string& gram : word_4grams(std::span<const std::string_view>(stream)))
      seen.insert(std::move(gram));
    const std::size_t keep = std::min(stream.size(), kCceTailWords);
    std::vector<std::string> new_tail =
        clone_words(std::span<const std::string_view>(stream).last(keep));
    words_seen += current.size();
    tail = std::move(new_tail);

    current = text::split_words(texts[u]);
    std::vector<std::string> grams = word_4grams(std::span<const std::string_view>(current));
    if (grams.empty()) grams.push_back(join_words(std::span<const std::string_view>(current)));

    std::size_t dup = 0;
    if (words_seen >= kCceGramWords) {
      for (const std::string& gram : grams) dup += seen.contains(gram) ? 1 : 0;
    } else {
      // No earlier 4-gram exists: only the whole earlier text can repeat.
      const std::string tail_text = join_words(std::span<const std::string>(tail));
      for (const std::string& gram : grams) dup += gram == tail_text ? 1 : 0;
    }
    const double fraction = static_cast<double>(dup) / static_cast<double>(grams.size());
    if (fraction > kCceBloatBound) {
      const TraceStep& step = trace.steps[u];
      ContextBloatStep bloat;
      bloat.step_id = step.id;
      bloat.duplicate_pct = text::round_half_away(fraction * 100.0, 0);
      bloat.duplicate_tokens = share_of(step.tokens, fraction);
      duplicated += bloat.duplicate_tokens;
      r.bloated_steps.push_back(bloat);
    }
  }

  constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  double raw = 1.0;
  if (total != 0) {
    raw = 1.0 - static_cast<double>(duplicated) / static_cast<double>(total);
    raw = std::clamp(raw, 0.0, 1.0);
  }
  r.score = text::round_half_away(raw, 3);
  r.total_input_tokens = static_cast<std::uint32_t>(std::min(total, cap));
  r.duplicate_tokens = static_cast<std::uint32_t>(std::min(duplicated, cap));
  r.pass = raw >= kCceTarget;
  r.target = kCceTarget;
  return r;
}

void annotate_cce_flags(std::span<TraceStep> steps, const CceResult& result) {
  const FirstStepIndex index(steps);
  for (const ContextBloatStep& bloat : result.bloated_steps) {
    const std::optional<std::size_t> at = index.find(bloat.step_id);
    if (!at) continue;
    append_flag(steps[*at], StepFlag::ContextBloat,
                text::format_fixed(bloat.duplicate_pct, 0) + "% duplicated input context");
  }
}

}  // namespace kf
