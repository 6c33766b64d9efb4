#include "core/metrics/cce.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <array>
#include <unordered_map>

#include "core/metrics/fast_text.h"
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

// Numbers for the distinct words of a run, from 1. Two 4-grams have equal
// texts exactly when their words are equal (words hold no white space and
// are joined by one space), so the grams can be compared as four numbers.
class WordIds {
 public:
  std::uint32_t id(std::string_view word) {
    return ids_.try_emplace(word, static_cast<std::uint32_t>(ids_.size() + 1)).first->second;
  }

 private:
  std::unordered_map<std::string_view, std::uint32_t> ids_;  // views into the step texts
};

using GramIds = std::array<std::uint32_t, kCceGramWords>;

GramIds gram_at(std::span<const std::uint32_t> ids, std::size_t i) {
  return {ids[i], ids[i + 1], ids[i + 2], ids[i + 3]};
}

// The 4-grams seen so far: every run of four consecutive words in the words
// of the absorbed steps, taken as one stream (so grams that span a step
// boundary count too). The stream is kept as word numbers and the set as an
// open-addressing table of (hash tag, start position) slots of 8 bytes each:
// a long trace's millions of grams cost neither a node nor a string each,
// and the table stays small enough to keep lookups cheap.
class SeenGrams {
 public:
  SeenGrams() : slots_(1024) {}

  // The number of words absorbed.
  std::size_t words() const { return words_.size(); }

  // Appends a step's words and records the grams that end in them.
  void absorb(std::span<const std::uint32_t> ids) {
    const std::size_t old = words_.size();
    words_.insert(words_.end(), ids.begin(), ids.end());
    const std::size_t first = old >= kCceGramWords - 1 ? old - (kCceGramWords - 1) : 0;
    for (std::size_t start = first; start + kCceGramWords <= words_.size(); ++start) {
      insert(start);
    }
  }

  bool contains(const GramIds& gram) const {
    return slots_[find(gram, hash_of(gram))].start_plus_1 != 0;
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;           // the upper half of the gram's hash
    std::uint32_t start_plus_1 = 0;  // 0: empty
  };

  static std::uint64_t hash_of(const GramIds& g) {
    std::uint64_t h = (std::uint64_t{g[0]} << 32 | g[1]) * 0x9E3779B97F4A7C15ULL;
    h ^= (std::uint64_t{g[2]} << 32 | g[3]) * 0xC2B2AE3D27D4EB4FULL;
    return h ^ (h >> 29);
  }

  static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

  // The slot holding `gram`, or the empty slot where it would go.
  std::size_t find(const GramIds& gram, std::uint64_t h) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tag_of(h);
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.start_plus_1 == 0) return at;
      if (slot.tag == tag && gram_at(words_, slot.start_plus_1 - 1) == gram) return at;
    }
  }

  void insert(std::size_t start) {
    const GramIds gram = gram_at(words_, start);
    const std::uint64_t h = hash_of(gram);
    std::size_t at = find(gram, h);
    if (slots_[at].start_plus_1 != 0) return;
    if (4 * (size_ + 1) > 3 * slots_.size()) {
      grow();
      at = find(gram, h);
    }
    slots_[at] = Slot{tag_of(h), static_cast<std::uint32_t>(start + 1)};
    ++size_;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.start_plus_1 == 0) continue;
      std::size_t at = hash_of(gram_at(words_, slot.start_plus_1 - 1)) & mask;
      while (slots_[at].start_plus_1 != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<std::uint32_t> words_;
  std::vector<Slot> slots_;  // a power of two in size, at most three quarters full
  std::size_t size_ = 0;
};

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

  // Words are views into `texts`, which outlives the loop, and grams are
  // kept as the numbers of their words.
  WordIds word_ids;
  SeenGrams seen;
  std::vector<std::string_view> tail;  // the last at most three words seen
  std::uint64_t duplicated = 0;
  CceResult r;

  std::vector<std::string_view> current;
  std::vector<std::uint32_t> current_ids;
  std::vector<std::string_view> stream;
  auto split = [&](std::string_view text) {
    current = fast_split_words(text);
    current_ids.clear();
    for (std::string_view word : current) current_ids.push_back(word_ids.id(word));
  };
  if (!texts.empty()) split(texts[0]);
  for (std::size_t u = 1; u < texts.size(); ++u) {
    // Absorb the previous step once, so that its grams, including those
    // spanning the step boundary, are seen.
    seen.absorb(current_ids);
    stream.assign(tail.begin(), tail.end());
    stream.insert(stream.end(), current.begin(), current.end());
    const auto keep = static_cast<std::ptrdiff_t>(std::min(stream.size(), kCceTailWords));
    tail.assign(stream.end() - keep, stream.end());
    const std::size_t words_seen = seen.words();

    split(texts[u]);
    const std::span<const std::string_view> words(current);
    // With fewer than four words the step's one gram is its whole text.
    const std::size_t grams = words.size() < kCceGramWords ? 1 : words.size() - kCceGramWords + 1;

    std::size_t dup = 0;
    if (words_seen >= kCceGramWords) {
      // A text of fewer than four words never equals a 4-gram (it has fewer
      // spaces), so only full grams can repeat.
      if (words.size() >= kCceGramWords) {
        for (std::size_t i = 0; i < grams; ++i) dup += seen.contains(gram_at(current_ids, i)) ? 1 : 0;
      }
    } else {
      // No earlier 4-gram exists: only the whole earlier text can repeat.
      const std::string tail_text = join_words(std::span<const std::string_view>(tail));
      for (std::size_t i = 0; i < grams; ++i) {
        const auto gram = words.size() < kCceGramWords ? words : words.subspan(i, kCceGramWords);
        dup += join_words(gram) == tail_text ? 1 : 0;
      }
    }
    const double fraction = static_cast<double>(dup) / static_cast<double>(grams);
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
