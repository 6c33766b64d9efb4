#include "semantic/bag_of_words.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/text/case_map.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "semantic/sketch_bound.h"

namespace kf {

constexpr std::string_view kStopWords[kStopWordCount] = {
    "a",     "an",  "the",  "is",    "it",    "in",     "on",      "at",     "to",
    "for",   "of",  "and",  "or",    "but",   "with",   "from",    "by",     "this",
    "that",  "was", "are",  "be",    "been",  "has",    "have",    "had",    "do",
    "does",  "did", "will", "would", "could", "should", "may",     "might",  "must",
    "can",   "not", "no",   "so",    "if",    "then",   "when",    "where",  "which",
    "who",   "how", "what", "as",    "about", "into",   "through", "during", "its",
    "their", "our", "your", "my",    "his",   "her",    "we",      "they",   "i",
    "you",   "he",  "she",  "all",   "also",  "just",   "after",   "before"};

namespace {

// The ASCII word characters: 0-9, A-Z, a-z and '_'.
constexpr bool is_ascii_word_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_word_char(char32_t c) {
  return c < 0x80 ? is_ascii_word_char(c) : text::is_alphanumeric(c);
}

// Calls `take(word)` for each word of an already lower-cased text: maximal
// runs of word characters, at least two bytes long, for which `is_stop` is
// false. The views point into `lowered`.
template <class IsStop, class Take>
void for_each_word(std::string_view lowered, IsStop&& is_stop, Take&& take) {
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  char32_t c = 0;
  const auto close = [&](std::size_t end) {
    const std::string_view piece = lowered.substr(start, end - start);
    if (piece.size() >= 2 && !is_stop(piece)) take(piece);
  };
  while (pos < lowered.size()) {
    const std::size_t at = pos;
    const auto b = static_cast<unsigned char>(lowered[pos]);
    if (b < 0x80) {
      ++pos;  // what next_scalar does with an ASCII byte, without the call
      c = b;
    } else {
      text::next_scalar(lowered, pos, c);  // an invalid byte yields U+FFFD, a separator
    }
    if (is_word_char(c)) {
      if (!in_word) start = at;
      in_word = true;
    } else if (in_word) {
      close(at);
      in_word = false;
    }
  }
  if (in_word) close(lowered.size());
}

// The test of a caller's set: a piece longer than every word of the set
// skips the lookup.
auto set_stop_test(const StopWordSet& stop_words, std::size_t longest_stop_word) {
  return [&stop_words, longest_stop_word](std::string_view piece) {
    return piece.size() <= longest_stop_word && stop_words.contains(piece);
  };
}

std::size_t longest_word(const StopWordSet& words) {
  std::size_t longest = 0;
  for (const std::string& w : words) longest = std::max(longest, w.size());
  return longest;
}

// The fixed stop words as numbers, so that testing a piece needs neither a
// string nor a hash of its bytes: a word of at most seven bytes packs into
// one 64-bit key (its bytes from the low end, its length in the top byte),
// and the keys sit in a small open-addressing table built at compile time.
constexpr std::size_t kPackedWordMax = 7;

constexpr std::uint64_t pack_word(std::string_view w) {
  std::uint64_t key = std::uint64_t{w.size()} << 56;
  for (std::size_t i = 0; i < w.size(); ++i) {
    key |= std::uint64_t{static_cast<unsigned char>(w[i])} << (8 * i);
  }
  return key;
}

constexpr std::size_t kStopSlots = 256;  // a power of two, under a third full

constexpr std::size_t stop_slot(std::uint64_t key) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 56) % kStopSlots;
}

constexpr std::array<std::uint64_t, kStopSlots> stop_table() {
  std::array<std::uint64_t, kStopSlots> table{};  // zero marks an empty slot (no key is 0)
  for (const std::string_view word : kStopWords) {
    std::size_t i = stop_slot(pack_word(word));
    while (table[i] != 0) i = (i + 1) % kStopSlots;
    table[i] = pack_word(word);
  }
  return table;
}

constexpr bool fits_packed(std::span<const std::string_view> words) {
  for (const std::string_view w : words) {
    if (w.empty() || w.size() > kPackedWordMax) return false;
  }
  return true;
}
static_assert(fits_packed(kStopWords), "every stop word packs into one key");

constexpr std::array<std::uint64_t, kStopSlots> kStopTable = stop_table();

// The stop-word test of the fixed list (is_stop_word), inline for the
// backend's word loop.
inline bool in_stop_table(std::string_view word) {
  if (word.empty() || word.size() > kPackedWordMax) return false;
  const std::uint64_t key = pack_word(word);
  for (std::size_t i = stop_slot(key);; i = (i + 1) % kStopSlots) {
    if (kStopTable[i] == key) return true;
    if (kStopTable[i] == 0) return false;
  }
}

constexpr std::array<bool, 128> ascii_word_table() {
  std::array<bool, 128> table{};
  for (char32_t c = 0; c < 128; ++c) table[c] = is_ascii_word_char(c);
  return table;
}
constexpr std::array<bool, 128> kAsciiWord = ascii_word_table();

// for_each_word for a text whose bytes are all ASCII: the same maximal runs
// without decoding.
template <class IsStop, class Take>
void for_each_ascii_word(std::string_view lowered, IsStop&& is_stop, Take&& take) {
  const std::size_t n = lowered.size();
  const auto word_at = [&lowered](std::size_t i) {
    return kAsciiWord[static_cast<unsigned char>(lowered[i])];
  };
  std::size_t pos = 0;
  while (pos < n) {
    while (pos < n && !word_at(pos)) ++pos;
    const std::size_t start = pos;
    while (pos < n && word_at(pos)) ++pos;
    if (pos - start >= 2) {
      const std::string_view piece = lowered.substr(start, pos - start);
      if (!is_stop(piece)) take(piece);
    }
  }
}

}  // namespace

StopWordSet stop_word_set() {
  StopWordSet set;
  set.reserve(kStopWordCount);
  for (std::string_view word : kStopWords) set.emplace(word);
  return set;
}

bool is_stop_word(std::string_view word) { return in_stop_table(word); }

std::vector<std::string> word_tokens(std::string_view lowered_text, const StopWordSet& stop_words) {
  std::vector<std::string> words;
  for_each_word(lowered_text, set_stop_test(stop_words, longest_word(stop_words)),
                [&words](std::string_view word) { words.emplace_back(word); });
  return words;
}

std::uint64_t text_hash(std::string_view s) {
  // Four independent multiply-rotate lanes over 8-byte words, then a final
  // mix: about one cycle per 8 bytes.
  constexpr std::uint64_t k0 = 0x9e3779b97f4a7c15ULL, k1 = 0xbf58476d1ce4e5b9ULL;
  const auto load = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  const auto lane = [k1](std::uint64_t h, std::uint64_t w) { return std::rotl((h ^ w) * k1, 31); };
  std::uint64_t h0 = k0 ^ s.size(), h1 = k1, h2 = ~k0, h3 = ~k1;
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 32; p += 32, n -= 32) {
    h0 = lane(h0, load(p));
    h1 = lane(h1, load(p + 8));
    h2 = lane(h2, load(p + 16));
    h3 = lane(h3, load(p + 24));
  }
  for (; n >= 8; p += 8, n -= 8) h0 = lane(h0, load(p));
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h1 = lane(h1, w);
  }
  std::uint64_t h = h0 ^ std::rotl(h1, 17) ^ std::rotl(h2, 29) ^ std::rotl(h3, 43);
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return h;
}

std::uint64_t word_hash(std::string_view word) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char ch : word) {
    h ^= static_cast<unsigned char>(ch);
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {

// Working lists of one from_words call, kept per thread so that
// building a vector allocates only what the vector keeps.
struct TermScratch {
  std::vector<std::uint64_t> slots;  // open addressing: (hash tag | distinct + 1), 0 empty
  std::vector<std::uint32_t> first;  // position of each distinct word's first occurrence
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint32_t> counts;
};

constexpr std::uint64_t kTagMask = 0xFFFFFFFF00000000ULL;

// A power of two at least twice `n` (and at least 8).
std::size_t slot_capacity(std::size_t n) {
  std::size_t cap = 8;
  while (cap < 2 * n) cap *= 2;
  return cap;
}

}  // namespace

template <class Word>
TermVector TermVector::from_words(std::span<const Word> words) {
  TermVector v;
  const std::size_t n = words.size();
  if (n == 0) return v;

  // Distinct words and their counts, in first-occurrence order. The table
  // only finds a word's entry; its order is never used.
  thread_local TermScratch scratch;
  scratch.slots.assign(slot_capacity(n), 0);
  scratch.first.clear();
  scratch.hashes.clear();
  scratch.counts.clear();
  std::size_t chars = 0;
  const std::size_t mask = scratch.slots.size() - 1;
  for (std::size_t p = 0; p < n; ++p) {
    const std::string_view w = words[p];
    const std::uint64_t hash = word_hash(w);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = scratch.slots[i];
      if (slot == 0) {
        scratch.slots[i] = (hash & kTagMask) | (scratch.first.size() + 1);
        scratch.first.push_back(static_cast<std::uint32_t>(p));
        scratch.hashes.push_back(hash);
        scratch.counts.push_back(1);
        chars += w.size();
        break;
      }
      const std::size_t k = static_cast<std::size_t>(slot & ~kTagMask) - 1;
      if ((slot & kTagMask) == (hash & kTagMask) &&
          std::string_view(words[scratch.first[k]]) == w) {
        ++scratch.counts[k];
        break;
      }
    }
  }

  const std::size_t distinct = scratch.first.size();
  const double total = static_cast<double>(n);
  v.chars_.reserve(chars);
  v.terms_.reserve(distinct);
  v.order_.resize(distinct);
  for (std::size_t k = 0; k < distinct; ++k) {
    const std::string_view w = words[scratch.first[k]];
    const double f = static_cast<double>(scratch.counts[k]) / total;
    v.terms_.push_back(
        Term{static_cast<std::uint32_t>(v.chars_.size()), static_cast<std::uint32_t>(w.size()), f});
    v.chars_.append(w);
    v.norm_sq_ += f * f;
    v.order_[k] = static_cast<std::uint32_t>(k);
  }
  const std::vector<std::uint64_t>& hashes = scratch.hashes;
  std::sort(v.order_.begin(), v.order_.end(), [&hashes](std::uint32_t x, std::uint32_t y) {
    return hashes[x] != hashes[y] ? hashes[x] < hashes[y] : x < y;
  });
  v.hashes_.reserve(distinct);
  for (const std::uint32_t k : v.order_) v.hashes_.push_back(hashes[k]);
  return v;
}

TermVector TermVector::from_text(const StopWordSet& stop_words, std::string_view text) {
  return from_text(stop_words, text, longest_word(stop_words));
}

TermVector TermVector::from_text(const StopWordSet& stop_words, std::string_view text,
                                 std::size_t longest_stop_word) {
  const std::string lowered = text::lower_case(text);
  thread_local std::vector<std::string_view> words;
  words.clear();
  for_each_word(lowered, set_stop_test(stop_words, longest_stop_word),
                [](std::string_view word) { words.push_back(word); });
  return from_words(std::span<const std::string_view>(words));
}

TermVector term_frequencies(std::span<const std::string> words) {
  return TermVector::from_words(words);
}

double TermVector::frequency(std::string_view w) const {
  const std::uint64_t hash = word_hash(w);
  const auto first = std::lower_bound(hashes_.begin(), hashes_.end(), hash);
  for (auto it = first; it != hashes_.end() && *it == hash; ++it) {
    const std::uint32_t k = order_[static_cast<std::size_t>(it - hashes_.begin())];
    if (word(k) == w) return terms_[k].frequency;
  }
  return 0.0;
}

double TermVector::cosine(const TermVector& a, const TermVector& b) {
  if (a.empty() || b.empty()) return 0.0;
  // Match the words in one merge pass over the hash-ordered lists, placing
  // each product at the position of a's word; then sum over a's words in
  // first-occurrence order, so the sum has the same bits on every run.
  // Unmatched positions hold +0.0, which leaves a non-negative sum unchanged.
  thread_local std::vector<double> products;
  products.assign(a.size(), 0.0);
  const auto pair_up = [&a, &b](std::uint32_t ta, std::uint32_t tb) {
    if (a.word(ta) != b.word(tb)) return false;
    products[ta] = a.terms_[ta].frequency * b.terms_[tb].frequency;
    return true;
  };
  const std::uint64_t* ha = a.hashes_.data();
  const std::uint64_t* hb = b.hashes_.data();
  const std::size_t na = a.hashes_.size(), nb = b.hashes_.size();
  std::size_t i = 0, j = 0;
  while (i < na && j < nb) {
    const std::uint64_t h = ha[i];
    if (h != hb[j]) {
      // Branch-free step: which side is behind is unpredictable.
      const std::size_t behind_a = static_cast<std::size_t>(h < hb[j]);
      i += behind_a;
      j += 1 - behind_a;
      continue;
    }
    // The runs of this hash on both sides, almost always one entry each;
    // distinct words that share a hash stay apart.
    std::size_t i_end = i + 1, j_end = j + 1;
    while (i_end < na && ha[i_end] == h) ++i_end;
    while (j_end < nb && hb[j_end] == h) ++j_end;
    for (std::size_t x = i; x < i_end; ++x) {
      for (std::size_t y = j; y < j_end; ++y) {
        if (pair_up(a.order_[x], b.order_[y])) break;
      }
    }
    i = i_end;
    j = j_end;
  }
  double dot = 0.0;
  for (const double p : products) dot += p;
  if (a.norm_sq_ == 0.0 || b.norm_sq_ == 0.0) return 0.0;
  return std::min(dot / (std::sqrt(a.norm_sq_) * std::sqrt(b.norm_sq_)), 1.0);
}

namespace {

// bow_similarity's rounding: four decimals, halves away from zero.
double round_similarity(double cosine) { return text::round_half_away(cosine, 4); }

}  // namespace

double bow_similarity(const StopWordSet& stop_words, std::string_view a, std::string_view b) {
  return round_similarity(TermVector::cosine(TermVector::from_text(stop_words, a),
                                             TermVector::from_text(stop_words, b)));
}

BowSimilarity::BowSimilarity()
    : stop_words_(stop_word_set()),
      longest_stop_word_(longest_word(stop_words_)),
      recent_(kRecentSlots) {}

BowSimilarity::BowSimilarity(const BowSimilarity& other)
    : IndexedSimilarity(other),
      stop_words_(other.stop_words_),
      longest_stop_word_(other.longest_stop_word_),
      first_held_(other.first_held_),
      slots_(other.slots_),
      vectors_(other.vectors_),
      word_ids_(other.word_ids_),
      recent_(kRecentSlots) {
  copy_entries(other);
}

BowSimilarity& BowSimilarity::operator=(const BowSimilarity& other) {
  if (this != &other) *this = BowSimilarity(other);
  return *this;
}

// A moved store and list keep their blocks, so the entries' pointers into
// the records move along; the moved-from backend is left empty.
BowSimilarity::BowSimilarity(BowSimilarity&& other) noexcept
    : stop_words_(std::move(other.stop_words_)),
      longest_stop_word_(other.longest_stop_word_),
      entries_(std::move(other.entries_)),
      first_held_(std::exchange(other.first_held_, 0)),
      slots_(std::move(other.slots_)),
      records_(std::move(other.records_)),
      vectors_(std::move(other.vectors_)),
      word_ids_(std::move(other.word_ids_)),
      recent_(kRecentSlots) {
  other.slots_.clear();
  other.vectors_.clear();
  other.reset_lookups();
}

BowSimilarity& BowSimilarity::operator=(BowSimilarity&& other) noexcept {
  if (this != &other) {
    stop_words_ = std::move(other.stop_words_);
    longest_stop_word_ = other.longest_stop_word_;
    entries_ = std::move(other.entries_);
    first_held_ = std::exchange(other.first_held_, 0);
    slots_ = std::move(other.slots_);
    records_ = std::move(other.records_);
    vectors_ = std::move(other.vectors_);
    word_ids_ = std::move(other.word_ids_);
    reset_lookups();
    other.slots_.clear();
    other.vectors_.clear();
    other.reset_lookups();
  }
  return *this;
}

void BowSimilarity::reset_lookups() {
  recent_.assign(kRecentSlots, Recent{});
  spread_ = kNoHandle;
  position_of_.clear();
}

BowSimilarity::EntryList::EntryList(const EntryList& other) : size_(other.size_) {
  chunks_.reserve(other.chunks_.size());
  for (const auto& chunk : other.chunks_) {
    chunks_.emplace_back();
    if (chunk == nullptr) continue;
    chunks_.back() = std::make_unique<Entry[]>(kChunkMask + 1);
    std::copy_n(chunk.get(), kChunkMask + 1, chunks_.back().get());
  }
}

BowSimilarity::EntryList& BowSimilarity::EntryList::operator=(const EntryList& other) {
  if (this != &other) *this = EntryList(other);
  return *this;
}

void BowSimilarity::EntryList::push_back(const Entry& e) {
  const std::size_t chunk = size_ >> kChunkBits;
  if (chunk == chunks_.size()) chunks_.emplace_back();
  // A chunk forgotten part-way is made anew for the entries after it.
  if (chunks_[chunk] == nullptr) chunks_[chunk] = std::make_unique<Entry[]>(kChunkMask + 1);
  (*this)[size_++] = e;
}

void BowSimilarity::EntryList::clear() {
  decltype(chunks_)().swap(chunks_);
  size_ = 0;
}

void BowSimilarity::EntryList::forget() {
  for (auto& chunk : chunks_) chunk.reset();
}

void BowSimilarity::copy_entries(const BowSimilarity& other) {
  entries_ = other.entries_;
  for (std::size_t h = first_held_; h < entries_.size(); ++h) {
    Entry& e = entries_[h];
    const std::size_t bytes = e.record_bytes();
    std::uint32_t* record = records_.allocate(bytes);
    if (bytes != 0) std::memcpy(record, e.record, bytes);
    e.record = record;
  }
}

namespace {

// The sizes of the record store's regular blocks, in 32-bit numbers: small
// for a backend that sees few texts, at most 256 KiB once it sees many.
constexpr std::size_t kFirstBlockUnits = 1024;
constexpr std::size_t kLargestBlockUnits = 65536;

}  // namespace

std::uint32_t* BowSimilarity::RecordStore::allocate(std::size_t bytes) {
  const std::size_t n = (bytes + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t);
  if (n > left_) {
    const std::size_t block_units =
        block_units_ == 0 ? kFirstBlockUnits : std::min(2 * block_units_, kLargestBlockUnits);
    if (n > block_units / 4) {
      // A block of its own, keeping the current block's room.
      blocks_.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(n));
      return blocks_.back().get();
    }
    block_units_ = block_units;
    blocks_.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(block_units_));
    next_ = blocks_.back().get();
    left_ = block_units_;
  }
  std::uint32_t* record = next_;
  next_ += n;
  left_ -= n;
  return record;
}

void BowSimilarity::WordIds::grow() {
  slots_.assign(slot_capacity(2 * std::max<std::size_t>(spans_.size(), 32)), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t id = 0; id < spans_.size(); ++id) {
    const std::uint64_t hash = word_hash(word_at(id));
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (hash & kTagMask) | (id + 1);
  }
}

std::uint32_t BowSimilarity::WordIds::intern(std::string_view word) {
  // At most half full.
  if (2 * (spans_.size() + 1) > slots_.size()) grow();
  const std::uint64_t hash = word_hash(word);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) {
      const std::size_t id = spans_.size();
      slots_[i] = (hash & kTagMask) | (id + 1);
      spans_.emplace_back(chars_.size(), word.size());
      chars_.append(word);
      return static_cast<std::uint32_t>(id);
    }
    const std::size_t id = static_cast<std::size_t>(slot & ~kTagMask) - 1;
    if ((slot & kTagMask) == (hash & kTagMask) && word_at(id) == word) {
      return static_cast<std::uint32_t>(id);
    }
  }
}

namespace {

// Lower-casing scratch longer than this is released after a build, so one
// huge text does not pin its size for the backend's lifetime.
constexpr std::size_t kKeptLoweredBytes = std::size_t{1} << 16;

}  // namespace

namespace {

// The sketch bucket of a word number: its top bits after a multiplicative
// spread, since numbers are handed out one after another.
std::size_t sketch_bucket(std::uint32_t id) {
  return static_cast<std::size_t>((id * 0x9E3779B9u) >> 27);
}

}  // namespace

BowSimilarity::Entry BowSimilarity::build_entry(std::string_view text) {
  // Number each word as it is met and count it by number; the distinct
  // numbers in first-occurrence order are the TermVector's terms.
  std::size_t total = 0;
  distinct_.clear();
  const auto take = [this, &total](std::string_view word) {
    const std::uint32_t id = word_ids_.intern(word);
    if (id >= counts_.size()) counts_.resize(2 * word_ids_.size(), 0);
    if (counts_[id]++ == 0) distinct_.push_back(id);
    ++total;
  };
  if (stop_words_.empty()) {
    // A released backend: no stop words, and the general path.
    for_each_word(
        text::lower_case(text), [](std::string_view) { return false; }, take);
  } else if (text::is_ascii(text)) {
    // Only A to Z change, which is what text::lower_case does with it.
    text::ascii_lower_case_into(text, lowered_);
    for_each_ascii_word(lowered_, in_stop_table, take);
  } else {
    lowered_ = text::lower_case(text);
    for_each_word(lowered_, in_stop_table, take);
  }
  if (lowered_.capacity() > kKeptLoweredBytes) std::string().swap(lowered_);

  // The record: the terms, then the text's bytes.
  Entry e;
  e.size = static_cast<std::uint32_t>(distinct_.size());
  e.words = static_cast<std::uint32_t>(total);
  e.key_size = text.size();
  const bool once = e.once();
  std::uint32_t* record = records_.allocate(e.record_bytes());
  e.record = record;
  auto* sketch = reinterpret_cast<std::uint8_t*>(record + e.term_units());
  std::memset(sketch, 0, kSketchBytes);
  if (!text.empty()) std::memcpy(sketch + kSketchBytes, text.data(), text.size());
  const bool sketched = total <= kMostSketchedWords;
  const double n = static_cast<double>(total);
  if (total != 0) e.unit = 1.0 / n;
  double norm_sq = 0.0;
  for (std::size_t k = 0; k < distinct_.size(); ++k) {
    const std::uint32_t id = distinct_[k];
    const double f = static_cast<double>(counts_[id]) / n;
    record[k] = id;
    if (sketched) {
      const std::size_t bucket = sketch_bucket(id);
      const auto count = static_cast<std::uint8_t>(counts_[id]);
      sketch[bucket] = static_cast<std::uint8_t>(sketch[bucket] + count);
      sketch[kSketchBuckets + bucket] = std::max(sketch[kSketchBuckets + bucket], count);
    }
    if (!once) std::memcpy(record + e.size + 2 * k, &f, sizeof f);
    norm_sq += f * f;
    counts_[id] = 0;
  }
  e.root = std::sqrt(norm_sq);
  return e;
}

void BowSimilarity::place(std::uint32_t tag, Handle handle) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = tag & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = (std::uint64_t{tag} << 32) | (std::uint64_t{handle} + 1);
}

BowSimilarity::Handle BowSimilarity::cached(std::string_view text) {
  const auto tag = static_cast<std::uint32_t>(text_hash(text) >> 32);
  if (!slots_.empty()) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) break;
      if (static_cast<std::uint32_t>(slot >> 32) != tag) continue;
      const auto handle = static_cast<Handle>(slot) - 1;
      if (entries_[handle].text() == text) return handle;
    }
  }
  // A new text; the table stays at most three quarters full.
  if (4 * (held_texts() + 1) > 3 * slots_.size()) {
    const std::size_t capacity = slot_capacity(std::max<std::size_t>(held_texts() + 1, 32));
    const std::vector<std::uint64_t> old =
        std::exchange(slots_, std::vector<std::uint64_t>(capacity, 0));
    for (const std::uint64_t slot : old) {
      if (slot != 0) place(static_cast<std::uint32_t>(slot >> 32), static_cast<Handle>(slot) - 1);
    }
  }
  const auto handle = static_cast<Handle>(entries_.size());
  entries_.push_back(build_entry(text));
  place(tag, handle);
  return handle;
}

BowSimilarity::Handle BowSimilarity::recent_handle(std::string_view text) {
  // The caller's buffer address picks a slot; the bytes decide.
  const auto address = reinterpret_cast<std::uintptr_t>(text.data());
  Recent& recent = recent_[((address >> 3) ^ (address >> 11) ^ text.size()) % kRecentSlots];
  if (recent.data == text.data() && recent.size == text.size() && recent.data != nullptr &&
      (text.empty() || std::memcmp(text.data(), entries_[recent.handle].key(), text.size()) == 0)) {
    return recent.handle;
  }
  const Handle handle = cached(text);
  recent = Recent{text.data(), text.size(), handle};
  return handle;
}

const TermVector& BowSimilarity::term_vector(std::string_view text) {
  const Handle handle = cached(text);
  std::shared_ptr<const TermVector>& vector = vectors_[handle];
  if (vector == nullptr) {
    vector = std::make_shared<const TermVector>(
        TermVector::from_text(stop_words_, text, longest_stop_word_));
  }
  return *vector;
}

BowSimilarity::Handle BowSimilarity::index_text(std::string_view text) {
  // A text is handed over once, so the recent-text table is passed by.
  return cached(text);
}

double BowSimilarity::similarity(std::string_view a, std::string_view b) {
  const Handle ha = recent_handle(a);
  return cosine_of(ha, recent_handle(b));
}

double BowSimilarity::similarity_of(Handle a, Handle b) { return cosine_of(a, b); }

bool BowSimilarity::similarity_below(Handle a, Handle b, double bound) {
  const Entry& ea = entries_[a];
  const Entry& eb = entries_[b];
  if (ea.words == 0 || eb.words == 0 || ea.words > kMostSketchedWords ||
      eb.words > kMostSketchedWords) {
    return false;
  }
  // Within a bucket, the sum over shared words of count_a * count_b is at
  // most a's occurrences there times b's most, and the other way round.
  const std::uint8_t* sa = ea.sketch();
  const std::uint8_t* sb = eb.sketch();
  static_assert(kSketchBuckets == kSketchBoundBuckets);
  const std::uint32_t most = sketch_bound(sa, sb);
  // The cosine is that sum times unit_a * unit_b over root_a * root_b; the
  // comparison rounds it to four decimals, so the margin takes that step and
  // far more than the sums' rounding errors.
  constexpr double kMargin = 1.5e-4;
  return static_cast<double>(most) * ea.unit * eb.unit < (bound - kMargin) * ea.root * eb.root;
}

std::shared_ptr<IndexedSimilarity> BowSimilarity::fresh_backend() const {
  return std::make_shared<BowSimilarity>();
}

void BowSimilarity::forget_texts() {
  reset_lookups();
  entries_.forget();
  first_held_ = static_cast<Handle>(entries_.size());
  decltype(slots_)().swap(slots_);
  records_ = RecordStore{};
}

namespace {

// round_similarity of a finite cosine in [0, 1], inline: std::round(x * 1e4)
// / 1e4, where for a non-negative x rounding half away from zero is the
// integer part plus one when the (exactly computed) fraction is at least 0.5.
double round_cosine(double c) {
  const double scaled = c * 10000.0;
  double r = static_cast<double>(static_cast<std::int64_t>(scaled));
  if (scaled - r >= 0.5) r += 1.0;
  return r / 10000.0;
}

// The m-th of the frequencies stored from `at` on.
inline double load_frequency(const std::uint32_t* at, std::size_t m) {
  double f;
  std::memcpy(&f, at + 2 * m, sizeof f);
  return f;
}

}  // namespace

double BowSimilarity::Entry::frequency(std::size_t k) const {
  return once() ? unit : load_frequency(frequencies(), k);
}

void BowSimilarity::spread(Handle handle) {
  if (spread_ != kNoHandle) {
    const Entry& old = entries_[spread_];
    for (std::size_t k = 0; k < old.size; ++k) position_of_[old.id(k)] = 0;
  }
  if (position_of_.size() < word_ids_.size()) position_of_.resize(word_ids_.size(), 0);
  const Entry& e = entries_[handle];
  if (spread_frequency_.size() < e.size + 1) spread_frequency_.resize(e.size + 1);
  spread_frequency_[0] = 0.0;
  for (std::size_t k = 0; k < e.size; ++k) {
    position_of_[e.id(k)] = static_cast<std::uint32_t>(k + 1);
    spread_frequency_[k + 1] = e.frequency(k);
  }
  spread_ = handle;
}

double BowSimilarity::cosine_of(Handle a, Handle b) {
  const Entry& ea = entries_[a];
  const Entry& eb = entries_[b];
  if (ea.size == 0 || eb.size == 0) return round_similarity(0.0);
  if (spread_ != a) spread(a);
  // b may hold words numbered after a was spread out; they are not in a.
  if (position_of_.size() < word_ids_.size()) position_of_.resize(word_ids_.size(), 0);
  // The products of the shared words, summed in the order of a's words as
  // TermVector::cosine does; a's other words would add +0.0, which leaves
  // the non-negative sum unchanged, so they are skipped. A bit per term
  // position of a (position 0 takes the words a lacks without a branch)
  // marks the products present, so the sum walks them in order unsorted.
  const std::size_t na = std::size_t{ea.size} + 1;  // positions 1 to na - 1 are terms
  if (products_.size() < na) products_.resize(na);
  const std::uint32_t* position = position_of_.data();
  const double* fa = spread_frequency_.data();
  const std::uint32_t* rb = eb.record;
  double* products = products_.data();
  double dot = 0.0;
  const auto add_marked = [&dot, products](std::uint64_t bits, std::size_t base) {
    for (; bits != 0; bits &= bits - 1) {
      dot += products[base + static_cast<std::size_t>(std::countr_zero(bits))];
    }
  };
  // Places the product of each of b's terms, given b's word number and
  // frequency by term position.
  const auto multiply = [&](auto id_b, auto frequency_b) {
    if (na <= 128) {
      // The usual size: the bits stay in two registers.
      std::uint64_t low = 0, high = 0;
      for (std::size_t m = 0; m < eb.size; ++m) {
        const std::uint32_t k = position[id_b(m)];
        products[k] = fa[k] * frequency_b(m);
        const std::uint64_t bit = std::uint64_t{1} << (k % 64);
        low |= k < 64 ? bit : 0;
        high |= k < 64 ? 0 : bit;
      }
      add_marked(low & ~std::uint64_t{1}, 0);
      add_marked(high, 64);
      return;
    }
    // The bits in memory, cleared as they are read.
    const std::size_t bit_words = (na + 63) / 64;
    if (present_.size() < bit_words) present_.resize(bit_words, 0);
    std::uint64_t* present = present_.data();
    for (std::size_t m = 0; m < eb.size; ++m) {
      const std::uint32_t k = position[id_b(m)];
      products[k] = fa[k] * frequency_b(m);
      present[k / 64] |= std::uint64_t{k != 0} << (k % 64);
    }
    for (std::size_t w = 0; w < bit_words; ++w) {
      add_marked(present[w], w * 64);
      present[w] = 0;
    }
  };
  if (eb.once()) {
    // Every count is 1, so every frequency is the same quotient.
    const double unit = eb.unit;
    multiply([rb](std::size_t m) { return rb[m]; }, [unit](std::size_t) { return unit; });
  } else {
    const std::uint32_t* fb = eb.frequencies();
    multiply([rb](std::size_t m) { return rb[m]; },
             [fb](std::size_t m) { return load_frequency(fb, m); });
  }
  if (ea.root == 0.0 || eb.root == 0.0) return round_similarity(0.0);
  return round_cosine(std::min(dot / (ea.root * eb.root), 1.0));
}

double BowSimilarity::call_once(std::string_view a, std::string_view b) && {
  const double s = similarity(a, b);
  forget_texts();
  entries_.clear();
  first_held_ = 0;
  decltype(vectors_)().swap(vectors_);
  word_ids_ = WordIds{};
  StopWordSet().swap(stop_words_);
  return s;
}

std::shared_ptr<const TermVector> SimilarityCache::term_vector(const StopWordSet& stop_words,
                                                               std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) throw std::logic_error("similarity cache poisoned");
  if (const auto it = map_.find(text); it != map_.end()) return it->second;
  // Stays set only if building or inserting throws while the lock is held.
  poisoned_ = true;
  auto vector = std::make_shared<const TermVector>(TermVector::from_text(stop_words, text));
  map_.emplace(std::string(text), vector);
  poisoned_ = false;
  return vector;
}

void SimilarityCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  decltype(map_)().swap(map_);
}

SharedBowSimilarity::SharedBowSimilarity() : stop_words_(stop_word_set()) {}

SimilarityFn SharedBowSimilarity::new_boxed() {
  auto backend = std::make_shared<SharedBowSimilarity>();
  return [backend](std::string_view a, std::string_view b) { return backend->similarity(a, b); };
}

double SharedBowSimilarity::similarity(std::string_view a, std::string_view b) {
  const auto va = cache_.term_vector(stop_words_, a);
  const auto vb = cache_.term_vector(stop_words_, b);
  return round_similarity(TermVector::cosine(*va, *vb));
}

double SharedBowSimilarity::call_once(std::string_view a, std::string_view b) && {
  const double s = similarity(a, b);
  cache_.clear();
  StopWordSet().swap(stop_words_);
  return s;
}

}  // namespace kf
