#include "core/metrics/cce.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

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
// An open-addressing table of (hash tag, number) slots over the views of
// the distinct words: a run's vocabulary is small and looked up once per
// word, so the table stays in cache.
class WordIds {
 public:
  WordIds() : slots_(256) {}

  std::uint32_t id(std::string_view word) {
    const std::uint64_t head = head_of(word);
    const std::uint64_t h = hash_of(word, head);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t mask = slots_.size() - 1;
    std::size_t at = h & mask;
    for (;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.id == 0) break;
      if (slot.tag == tag && same(entries_[slot.id - 1], word, head)) return slot.id;
    }
    entries_.push_back(Entry{word, head});
    const auto id = static_cast<std::uint32_t>(entries_.size());
    if (4 * entries_.size() > 3 * slots_.size()) {
      grow();
      mask = slots_.size() - 1;
      for (at = h & mask; slots_[at].id != 0; at = (at + 1) & mask) {
      }
    }
    slots_[at] = Slot{tag, id};
    return id;
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;  // the upper half of the word's hash
    std::uint32_t id = 0;   // zero marks an empty slot
  };

  struct Entry {
    std::string_view word;  // a view into a step text
    std::uint64_t head;     // head_of(word)
  };

  // The first up to eight bytes of `s`, zero-padded. Words of the same
  // length up to eight bytes are equal exactly when their heads are.
  static std::uint64_t head_of(std::string_view s) {
    std::uint64_t head = 0;
    std::memcpy(&head, s.data(), std::min<std::size_t>(s.size(), 8));
    return head;
  }

  static bool same(const Entry& e, std::string_view word, std::uint64_t head) {
    if (e.word.size() != word.size() || e.head != head) return false;
    return word.size() <= 8 || e.word == word;
  }

  static std::uint64_t hash_of(std::string_view s, std::uint64_t head) {
    std::uint64_t h = (head ^ (0x243F6A8885A308D3ULL * (s.size() + 1))) * 0x9E3779B97F4A7C15ULL;
    // Longer words (rare) mix in their remaining bytes eight at a time.
    for (std::size_t i = 8; i < s.size(); i += 8) {
      std::uint64_t chunk = 0;
      std::memcpy(&chunk, s.data() + i, std::min<std::size_t>(s.size() - i, 8));
      h = (h ^ (h >> 32) ^ chunk) * 0x9E3779B97F4A7C15ULL;
    }
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.id == 0) continue;
      const Entry& e = entries_[slot.id - 1];
      std::size_t at = hash_of(e.word, e.head) & mask;
      while (slots_[at].id != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;     // a power of two in size, at most three quarters full
  std::vector<Entry> entries_;  // by number - 1
};

using GramIds = std::array<std::uint32_t, kCceGramWords>;

GramIds gram_at(std::span<const std::uint32_t> ids, std::size_t i) {
  return {ids[i], ids[i + 1], ids[i + 2], ids[i + 3]};
}

// The 4-grams seen so far: every run of four consecutive words in the words
// of the absorbed steps, taken as one stream (so grams that span a step
// boundary count too). The stream is kept as word numbers and the set as
// open-addressing tables of (hash tag, start position) slots of 8 bytes
// each, one for each of 64 parts of the hash range: a long trace's millions
// of grams cost neither a node nor a string each, the tables stay small
// enough to keep lookups cheap, and a part that fills doubles alone, so that
// growing holds one part's old slots beside its new ones, not the whole set's.
class SeenGrams {
 public:
  // `most_words` bounds the number of words absorbed in all: the stream is
  // sized once to it (pages it never reaches are never touched), so it is
  // not copied as it grows.
  explicit SeenGrams(std::size_t most_words) {
    for (Part& part : parts_) part.slots.resize(std::size_t{1} << kInitialBits);
    words_.reserve(most_words);
  }

  // The number of words absorbed.
  std::size_t words() const { return words_.size(); }

  // Appends a step's words and records the grams that end in them. Returns
  // how many of the grams lying wholly within the step were recorded before
  // it (those ending ahead of its first word); a gram repeated within the
  // step alone does not count, since its first record ends in the step.
  std::size_t absorb(std::span<const std::uint32_t> ids) {
    const std::size_t old = words_.size();
    words_.insert(words_.end(), ids.begin(), ids.end());
    const std::size_t first = old >= kCceGramWords - 1 ? old - (kCceGramWords - 1) : 0;
    if (first + kCceGramWords > words_.size()) return 0;
    // The tables are far larger than the caches on a long run, so nearly
    // every probe misses: the step's slots are requested ahead (and then the
    // words of the grams found there), so that the misses overlap instead
    // of coming one after another. Prefetches only hint; the probes below
    // decide.
    hashes_.clear();
    for (std::size_t start = first; start + kCceGramWords <= words_.size(); ++start) {
      hashes_.push_back(hash_of(gram_at(words_, start)));
    }
    for (std::uint64_t h : hashes_) __builtin_prefetch(&home_slot(h));
    for (std::uint64_t h : hashes_) {
      const Slot& slot = home_slot(h);
      if (slot.start_plus_1 != 0 && slot.tag == tag_of(h)) {
        __builtin_prefetch(&words_[slot.start_plus_1 - 1]);
      }
    }
    std::size_t repeated = 0;
    for (std::size_t k = 0; k < hashes_.size(); ++k) {
      const std::size_t start = first + k;
      const std::size_t recorded = insert(start, hashes_[k]);
      if (start >= old && recorded + kCceGramWords <= old) ++repeated;
    }
    return repeated;
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;           // the upper half of the gram's hash
    std::uint32_t start_plus_1 = 0;  // zero marks an empty slot
  };

  static constexpr int kPartBits = 6;
  static constexpr int kInitialBits = 4;

  // The grams whose hashes begin with one part's top bits.
  struct Part {
    std::vector<Slot> slots;        // a power of two in size, at most three quarters full
    int shift = 64 - kInitialBits;  // 64 - log2(slots.size())
    std::size_t size = 0;
  };

  static std::uint64_t hash_of(const GramIds& g) {
    std::uint64_t h = (std::uint64_t{g[0]} << 32 | g[1]) * 0x9E3779B97F4A7C15ULL;
    h ^= (std::uint64_t{g[2]} << 32 | g[3]) * 0xC2B2AE3D27D4EB4FULL;
    return h ^ (h >> 29);
  }

  static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

  // A gram's part: the top bits of its tag.
  Part& part_of(std::uint32_t tag) { return parts_[tag >> (32 - kPartBits)]; }
  const Part& part_of(std::uint32_t tag) const { return parts_[tag >> (32 - kPartBits)]; }

  // A gram's first slot in its part: the tag's bits after the part's, so
  // that growing a part needs no gram's words (reading them would cost a
  // cache miss per entry). Past the tag's bits (a part of 2^26 slots) the
  // slots between homes still take the grams that probe on into them.
  static std::size_t home_in(const Part& part, std::uint32_t tag) {
    return static_cast<std::size_t>(((std::uint64_t{tag} << 32) << kPartBits) >> part.shift);
  }
  const Slot& home_slot(std::uint64_t h) const {
    const Part& part = part_of(tag_of(h));
    return part.slots[home_in(part, tag_of(h))];
  }

  // The slot of `part` holding `gram`, or the empty slot where it would go.
  std::size_t find(const Part& part, const GramIds& gram, std::uint32_t tag) const {
    const std::size_t mask = part.slots.size() - 1;
    for (std::size_t at = home_in(part, tag);; at = (at + 1) & mask) {
      const Slot& slot = part.slots[at];
      if (slot.start_plus_1 == 0) return at;
      if (slot.tag == tag && gram_at(words_, slot.start_plus_1 - 1) == gram) return at;
    }
  }

  // Records the gram at `start`, whose hash is `h`, unless it is there;
  // returns the start of its first record.
  std::size_t insert(std::size_t start, std::uint64_t h) {
    const GramIds gram = gram_at(words_, start);
    const std::uint32_t tag = tag_of(h);
    Part& part = part_of(tag);
    std::size_t at = find(part, gram, tag);
    if (part.slots[at].start_plus_1 != 0) return part.slots[at].start_plus_1 - 1;
    if (4 * (part.size + 1) > 3 * part.slots.size()) {
      grow(part);
      at = find(part, gram, tag);
    }
    part.slots[at] = Slot{tag, static_cast<std::uint32_t>(start + 1)};
    ++part.size;
    return start;
  }

  static void grow(Part& part) {
    std::vector<Slot> old(part.slots.size() * 2);
    old.swap(part.slots);
    --part.shift;
    const std::size_t mask = part.slots.size() - 1;
    for (const Slot& slot : old) {
      if (slot.start_plus_1 == 0) continue;
      std::size_t at = home_in(part, slot.tag);
      while (part.slots[at].start_plus_1 != 0) at = (at + 1) & mask;
      part.slots[at] = slot;
    }
  }

  std::vector<std::uint32_t> words_;
  std::array<Part, std::size_t{1} << kPartBits> parts_;
  std::vector<std::uint64_t> hashes_;  // of the grams being absorbed, reused
};

// `fraction` of `tokens`, clamped to the u32 range and truncated.
std::uint32_t clamped_share_of(std::uint32_t tokens, double fraction) {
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

std::vector<std::string> word_4grams(std::span<const std::string> words) { return grams_of(words); }

std::vector<std::string> word_4grams(std::span<const std::string_view> words) {
  return grams_of(words);
}

std::vector<std::string> clone_words(std::span<const std::string_view> words) {
  return {words.begin(), words.end()};
}

CceResult compute_cce(const Trace& trace) {
  std::uint64_t total = 0;
  for (const TraceStep& step : trace.steps) total += step.tokens;

  // Words are views into the steps' texts, and grams are kept as the
  // numbers of their words.
  // A word takes at least one byte and is followed by white space or the
  // end, so a text of n bytes holds at most (n + 1) / 2 words.
  std::size_t most_words = 0;
  for (const TraceStep& step : trace.steps) {
    most_words += ((step.input_context ? step.input_context->size() : step.content.size()) + 1) / 2;
  }
  WordIds word_ids;
  SeenGrams seen(most_words);
  std::vector<std::string_view> early;  // every word seen while fewer than four
  std::uint64_t duplicated = 0;
  CceResult r;

  std::vector<std::string_view> words;  // the current step's, reused
  std::vector<std::uint32_t> ids;
  for (std::size_t u = 0; u < trace.steps.size(); ++u) {
    const TraceStep& step = trace.steps[u];
    fast_split_words_into(
        step.input_context ? std::string_view(*step.input_context) : std::string_view(step.content),
        words);
    ids.clear();
    for (std::string_view word : words) ids.push_back(word_ids.id(word));
    const std::size_t words_seen = seen.words();
    // Absorbing the step records its grams, including those spanning the
    // boundary with the steps before, and counts its grams seen before.
    const std::size_t repeated = seen.absorb(ids);
    if (u == 0) {
      early.assign(words.begin(), words.end());
      continue;
    }
    // With fewer than four words the step's one gram is its whole text.
    const std::size_t grams = words.size() < kCceGramWords ? 1 : words.size() - kCceGramWords + 1;

    std::size_t dup = 0;
    if (words_seen >= kCceGramWords) {
      // A text of fewer than four words never equals a 4-gram (it has fewer
      // spaces), so only full grams can repeat; absorb counted them.
      dup = repeated;
    } else {
      // No earlier 4-gram exists: only the whole earlier text can repeat.
      const std::span<const std::string_view> all(words);
      const std::string earlier = join_words(std::span<const std::string_view>(early));
      for (std::size_t i = 0; i < grams; ++i) {
        const auto gram = all.size() < kCceGramWords ? all : all.subspan(i, kCceGramWords);
        dup += join_words(gram) == earlier ? 1 : 0;
      }
      early.insert(early.end(), words.begin(), words.end());
    }
    const double fraction = static_cast<double>(dup) / static_cast<double>(grams);
    if (fraction > kCceBloatBound) {
      ContextBloatStep bloat;
      bloat.step_id = step.id;
      bloat.duplicate_pct = text::round_half_away(fraction * 100.0, 0);
      bloat.duplicate_tokens = clamped_share_of(step.tokens, fraction);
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
