// Bag-of-words similarity: the system's measure of how alike two texts are
// when no language model is involved, and the default `SimilarityFn` of every
// analysis.
//
// A text is lower-cased (full Unicode mapping), split at every character that
// is not a word character (Unicode Alphabetic, general categories Nd, Nl, No,
// and '_'), and pieces shorter than two bytes and stop words are dropped. Its
// `TermVector` holds each remaining word's count divided by the number of
// words. The similarity of two texts is the cosine of their vectors, capped at
// 1 and rounded to four decimals (halves away from zero); a text without
// words has similarity 0 with everything, itself included.
//
// Determinism: a `TermVector` keeps its words in first-occurrence order, the
// dot product is summed over the first text's words in that order and each
// squared norm over its own words in that order, so a score never depends on
// hash order and is the same on every run (verification re-scores reports).
//
// Backends:
//  - bow_similarity: uncached; the caller builds the stop words once.
//  - BowSimilarity: caches one vector per distinct text; one thread only.
//  - BorrowedBowSimilarity: lends a BowSimilarity to a `SimilarityFn`.
//  - SharedBowSimilarity: the same cache behind a lock; any thread.
// All of them give the same value for the same pair of texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/metrics/similarity.h"

namespace kf {

// A fast hash of whole texts for the caches and the stop-word set (the
// caches hash a compared text on every call). Only finds entries: no result
// depends on its values.
std::uint64_t text_hash(std::string_view s);

// Hash of texts that also looks up std::string keys by std::string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return text_hash(s); }
};

using StopWordSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The 71 English stop words the word bags leave out. Their order carries no
// meaning: the measure only asks whether a word is one of them.
inline constexpr std::size_t kStopWordCount = 71;
extern const std::string_view kStopWords[kStopWordCount];

// A new set holding copies of the 71 stop words.
StopWordSet stop_word_set();

// True when `word` is one of the 71 stop words (exact bytes): the same answer
// as stop_word_set().contains(word), without building a string or a set.
bool is_stop_word(std::string_view word);

// The words of an already lower-cased text: its maximal runs of word
// characters that are at least two bytes long and not in `stop_words`, in
// text order, duplicates kept.
std::vector<std::string> word_tokens(std::string_view lowered_text, const StopWordSet& stop_words);

// Relative term frequencies of a text's words. Immutable once built.
// Compact and cache-friendly, since a backend keeps one per distinct text of
// a run and a cosine walks two of them: the words share one character
// buffer, and a list of word hashes in ascending order lets two vectors be
// matched in one merge pass.
class TermVector {
 public:
  // The empty vector (a text without words).
  TermVector() = default;

  // Lower-cases `text`, takes its word_tokens and their term_frequencies.
  static TermVector from_text(const StopWordSet& stop_words, std::string_view text);
  // The same, for a caller that knows the length in bytes of the set's
  // longest word (longer pieces are not looked up).
  static TermVector from_text(const StopWordSet& stop_words, std::string_view text,
                              std::size_t longest_stop_word);

  // The unrounded cosine of two vectors in [0, 1]; 0 when either is empty.
  static double cosine(const TermVector& a, const TermVector& b);

  // The number of distinct words.
  std::size_t size() const { return terms_.size(); }
  bool empty() const { return terms_.empty(); }

  // The k-th distinct word in first-occurrence order (k < size()), and its
  // relative frequency.
  std::string_view word(std::size_t k) const {
    return std::string_view(chars_).substr(terms_[k].offset, terms_[k].length);
  }
  double frequency_at(std::size_t k) const { return terms_[k].frequency; }

  // The frequency of `word`, or 0 when the text does not hold it.
  double frequency(std::string_view word) const;

  // The sum of the squared frequencies, in first-occurrence order.
  double norm_sq() const { return norm_sq_; }

 private:
  friend TermVector term_frequencies(std::span<const std::string> words);

  // Counts distinct words in first-occurrence order; divides by the total.
  template <class Word>
  static TermVector from_words(std::span<const Word> words);

  struct Term {
    std::uint32_t offset = 0;  // into chars_
    std::uint32_t length = 0;
    double frequency = 0.0;  // occurrences / number of words
  };
  std::string chars_;        // the distinct words, back to back
  std::vector<Term> terms_;  // first-occurrence order
  // The word_hash of every term, ascending, and the term each belongs to
  // (ties by term position).
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> order_;
  double norm_sq_ = 0.0;  // sum of squared frequencies, in terms_ order
};

// The fixed hash of a word inside a TermVector (FNV-1a 64-bit).
std::uint64_t word_hash(std::string_view word);

// Relative frequencies of a word list: each distinct word's count divided by
// the number of words. No words give the empty vector.
TermVector term_frequencies(std::span<const std::string> words);

// The cosine of the two texts' vectors, rounded to four decimals. No cache.
double bow_similarity(const StopWordSet& stop_words, std::string_view a, std::string_view b);

// The single-threaded backend of every ordinary analysis: its own stop-word
// set and a cache from each exact text passed in (before lower-casing) to its
// terms, which grows until the backend is released or forgets its texts
// (forget_texts, which the long window scans call). Copying copies the cache
// (the TermVectors already built are immutable, and the copy shares them).
//
// Speed: the metrics call it millions of times on a long trace, mostly with
// texts it has seen (the information-sufficiency window passes one text with
// each of its up to 64 predecessors). So each cached text keeps its words as
// numbers (the backend interns every distinct word once) with their
// frequencies, a small table remembers where recently passed texts live (a
// hit still compares the bytes, so a changed buffer is never mistaken for
// the old text), and the first text's words stay spread out in a table by
// word number while the same first text comes again. The frequencies are the
// same quotients as in the text's TermVector (the same count divided by the
// same total), and the cosine is the same sum as TermVector::cosine, over the
// first text's words in first-occurrence order, so every value has the same
// bits. Texts handed over by index_text are
// compared by handle without the lookup.
//
// Memory: one 40-byte entry per distinct text in chunks by handle, found
// through an open-addressing table of entry numbers; each text's terms (4 or
// 12 bytes each), a 64-byte sketch of its words and its bytes sit in one
// record of a block store that grows without copying. A long scan bounds all this by having the
// backend forget its texts (forget_texts) whenever it holds kHeldTextBound of them. Thread-safety:
// confined to one thread.
class BowSimilarity final : public IndexedSimilarity {
 public:
  BowSimilarity();
  BowSimilarity(const BowSimilarity& other);
  BowSimilarity& operator=(const BowSimilarity& other);
  BowSimilarity(BowSimilarity&& other) noexcept;
  BowSimilarity& operator=(BowSimilarity&& other) noexcept;
  ~BowSimilarity() = default;

  // The TermVector of `text`, built and stored on first use. The reference
  // stays valid as long as the backend.
  const TermVector& term_vector(std::string_view text);

  // The rounded cosine of the vectors of a and b.
  double similarity(std::string_view a, std::string_view b) override;
  double operator()(std::string_view a, std::string_view b) { return similarity(a, b); }

  // The handle of `text`'s cache entry (one per distinct text, numbered in
  // the order cached). Handles stay valid in copies and moves of the
  // backend, until it is released or forgets its texts.
  Handle index_text(std::string_view text) override;
  // similarity() of the texts behind two handles of this backend.
  double similarity_of(Handle a, Handle b) override;
  // By the two texts' sketches: the products of shared words' counts in a
  // bucket are at most one text's occurrences there times the other's most,
  // which bounds the cosine without walking the terms.
  bool similarity_below(Handle a, Handle b, double bound) override;
  // The texts cached since the last forget_texts.
  std::size_t held_texts() const override { return entries_.size() - first_held_; }
  // Frees the cached texts' entries and records; handle numbers go on from
  // where they were, so the TermVectors asked for stay where they are.
  void forget_texts() override;
  // A new backend with its own stop words and an empty cache.
  std::shared_ptr<IndexedSimilarity> fresh_backend() const override;

  // One similarity, after which the backend's cache and stop words are
  // released.
  double call_once(std::string_view a, std::string_view b) &&;

  const StopWordSet& stop_words() const { return stop_words_; }
  std::size_t cached_texts() const { return held_texts(); }

 private:
  // A cached text. Its record holds its terms in the first-occurrence order
  // of its TermVector, then the text's bytes: the terms' 32-bit word
  // numbers, then, unless every word of the text occurs once (as in most
  // texts, whose frequencies are all `unit`), each term's frequency (the
  // same count divided by the same total as in its TermVector).
  struct Entry {
    const std::uint32_t* record = nullptr;
    std::size_t key_size = 0;  // bytes of the text
    double root = 0.0;         // square root of the sum of squared frequencies, in term order
    double unit = 0.0;         // 1 / words: the frequency of a word that occurs once
    std::uint32_t size = 0;    // terms; 0 for a text without words
    // Number of words (each takes at least two of the text's bytes and a
    // separator, so the number fits as the word numbers do).
    std::uint32_t words = 0;

    // Every count is 1: the record holds only the word numbers.
    bool once() const { return size == words; }
    // The 32-bit numbers of the terms.
    std::size_t term_units() const { return once() ? size : 3 * std::size_t{size}; }
    std::uint32_t id(std::size_t k) const { return record[k]; }
    // The stored frequencies (not once()), 8 bytes each, 4-byte aligned.
    const std::uint32_t* frequencies() const { return record + size; }
    double frequency(std::size_t k) const;
    // After the terms, for a text of at most kMostSketchedWords words: in
    // each of kSketchBuckets buckets of word numbers, the occurrences of the
    // text's words that fall in it, then the most occurrences of one of them.
    const std::uint8_t* sketch() const {
      return reinterpret_cast<const std::uint8_t*>(record + term_units());
    }
    const char* key() const {
      return reinterpret_cast<const char*>(record + term_units()) + kSketchBytes;
    }
    std::string_view text() const { return {key(), key_size}; }
    std::size_t record_bytes() const {
      return term_units() * sizeof(std::uint32_t) + kSketchBytes + key_size;
    }
  };
  // Where a recently passed text's entry is, by the address and length of
  // the caller's bytes.
  struct Recent {
    const char* data = nullptr;
    std::size_t size = 0;
    Handle handle = 0;
  };
  static constexpr std::size_t kRecentSlots = 256;
  // Buckets of an entry's sketch, one byte each for the occurrences and for
  // the most of one word: a multiple of 4, so the text that follows keeps the
  // record's alignment. Up to kMostSketchedWords words no byte overflows.
  static constexpr std::size_t kSketchBuckets = 32;
  static constexpr std::size_t kSketchBytes = 2 * kSketchBuckets;
  static constexpr std::uint32_t kMostSketchedWords = 255;
  static constexpr Handle kNoHandle = ~Handle{0};

  // Records back to back in blocks that are never moved or resized, so a
  // record stays where it is and growing never copies the old ones.
  class RecordStore {
   public:
    RecordStore() = default;
    // A moved-from store is empty.
    RecordStore(RecordStore&& other) noexcept
        : blocks_(std::move(other.blocks_)),
          next_(std::exchange(other.next_, nullptr)),
          left_(std::exchange(other.left_, 0)),
          block_units_(std::exchange(other.block_units_, 0)) {
      other.blocks_.clear();
    }
    RecordStore& operator=(RecordStore&& other) noexcept {
      if (this != &other) {
        blocks_ = std::move(other.blocks_);
        other.blocks_.clear();
        next_ = std::exchange(other.next_, nullptr);
        left_ = std::exchange(other.left_, 0);
        block_units_ = std::exchange(other.block_units_, 0);
      }
      return *this;
    }

    // Room for `bytes` bytes, aligned for 32-bit numbers.
    std::uint32_t* allocate(std::size_t bytes);

   private:
    std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
    std::uint32_t* next_ = nullptr;
    std::size_t left_ = 0;         // numbers left in the current block
    std::size_t block_units_ = 0;  // size of the latest regular block
  };

  // The entries by handle, in chunks that never move: growing neither
  // copies the old entries nor keeps a doubled buffer.
  class EntryList {
   public:
    EntryList() = default;
    EntryList(const EntryList& other);
    EntryList& operator=(const EntryList& other);
    // A moved-from list is empty.
    EntryList(EntryList&& other) noexcept
        : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {
      other.chunks_.clear();
    }
    EntryList& operator=(EntryList&& other) noexcept {
      if (this != &other) {
        chunks_ = std::move(other.chunks_);
        other.chunks_.clear();
        size_ = std::exchange(other.size_, 0);
      }
      return *this;
    }

    std::size_t size() const { return size_; }
    Entry& operator[](std::size_t handle) {
      return chunks_[handle >> kChunkBits][handle & kChunkMask];
    }
    const Entry& operator[](std::size_t handle) const {
      return chunks_[handle >> kChunkBits][handle & kChunkMask];
    }
    void push_back(const Entry& e);
    // Empty, its memory released.
    void clear();
    // Frees the entries below `size()`; later ones are numbered on from it.
    void forget();

   private:
    static constexpr std::size_t kChunkBits = 10;
    static constexpr std::size_t kChunkMask = (std::size_t{1} << kChunkBits) - 1;
    // A forgotten chunk is null.
    std::vector<std::unique_ptr<Entry[]>> chunks_;
    std::size_t size_ = 0;
  };

  // The handle of `text`, found through the recent-text table first.
  Handle recent_handle(std::string_view text);
  // The handle of `text`'s entry, built and stored on first use.
  Handle cached(std::string_view text);
  // Stores the entry of a text the cache does not hold.
  Entry build_entry(std::string_view text);
  // Puts `handle` into the table of entry numbers at the slot of `tag`.
  void place(std::uint32_t tag, Handle handle);
  // Spreads out the terms of `handle` in `position_of_` and `spread_frequency_`.
  void spread(Handle handle);
  // The rounded cosine of two entries.
  double cosine_of(Handle a, Handle b);
  // Forgets the recent texts and the spread entry (after a copy, a move or
  // a release).
  void reset_lookups();
  // Copies `other`'s entries into this backend's own records.
  void copy_entries(const BowSimilarity& other);

  StopWordSet stop_words_;
  std::size_t longest_stop_word_ = 0;
  EntryList entries_;
  // The first handle of the texts held; those below it are forgotten.
  Handle first_held_ = 0;
  // Open addressing on text_hash: (upper half of the hash << 32 | handle + 1),
  // 0 empty; the slot of a text is its hash half masked, so growing needs no
  // rehashing.
  std::vector<std::uint64_t> slots_;
  RecordStore records_;
  // The TermVectors asked for, by handle; immutable, so copies share them.
  std::unordered_map<Handle, std::shared_ptr<const TermVector>> vectors_;
  // Every distinct word the backend has met, numbered from 0 in the order
  // met: open addressing on word_hash over one character buffer, cheaper
  // than a map of strings when a new text's words are numbered.
  class WordIds {
   public:
    // The number of `word`, given one first if it has none.
    std::uint32_t intern(std::string_view word);
    std::size_t size() const { return spans_.size(); }

   private:
    std::string_view word_at(std::size_t id) const {
      return std::string_view(chars_).substr(spans_[id].first, spans_[id].second);
    }
    void grow();

    std::vector<std::uint64_t> slots_;                        // (hash tag | id + 1), 0 empty
    std::string chars_;                                       // the words, back to back
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset and length by id
  };

  WordIds word_ids_;
  std::vector<Recent> recent_;
  // The entry whose terms are spread out: `position_of_` maps a word number
  // to its term position + 1 (0 for a word it lacks), `spread_frequency_`
  // holds each position's frequency (position 0 holds 0).
  Handle spread_ = kNoHandle;
  std::vector<std::uint32_t> position_of_;
  std::vector<double> spread_frequency_;
  // Scratch of one cosine: the product at each term position of a, and a
  // bit per position that holds one.
  std::vector<double> products_;
  std::vector<std::uint64_t> present_;
  // Scratch of build_entry: the lower-cased text, each word number's count
  // in it (all 0 between builds) and its distinct word numbers.
  std::string lowered_;
  std::vector<std::uint32_t> counts_;
  std::vector<std::uint32_t> distinct_;
};

// A `SimilarityFn` that borrows a BowSimilarity (the step-removal simulation
// runs two analyses on its caller's backend). The backend must outlive it.
// It is the core's lending form, so the metrics can reach the backend's
// comparison by handle through it.
using BorrowedBowSimilarity = BorrowedIndexedSimilarity;

// A fresh BowSimilarity in an owning `SimilarityFn` (the backend of an
// ordinary analysis), in the core's owning form, so the metrics can reach
// its comparison by handle as through the lending form.
inline SimilarityFn owned_bow_similarity() {
  return SimilarityFn(OwnedIndexedSimilarity(std::make_shared<BowSimilarity>()));
}

// The term-vector cache of SharedBowSimilarity: the map behind one lock. A
// lookup holds the lock across the lookup, the building of a missing vector
// and its insertion. Should a build ever fail while the lock is held, the
// cache is marked poisoned and every later lookup throws std::logic_error
// "similarity cache poisoned" (a broken invariant: no text makes a build fail).
// Thread-safety: any thread.
class SimilarityCache {
 public:
  std::shared_ptr<const TermVector> term_vector(const StopWordSet& stop_words,
                                                std::string_view text);
  // Drops every cached vector (vectors already handed out stay valid).
  void clear();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<std::string, std::shared_ptr<const TermVector>, TextHash, std::equal_to<>>
      map_;
};

// The bag-of-words backend that may be shared between threads (the audit with
// embeddings falls back to it). Not copyable; the boxed form shares one.
// Thread-safety: any thread; the cosine is computed outside the lock.
class SharedBowSimilarity {
 public:
  SharedBowSimilarity();
  SharedBowSimilarity(const SharedBowSimilarity&) = delete;
  SharedBowSimilarity& operator=(const SharedBowSimilarity&) = delete;

  // A fresh backend in an owning `SimilarityFn`; copies of the function share
  // the backend and its cache.
  static SimilarityFn new_boxed();

  // The rounded cosine of the vectors of a and b.
  double similarity(std::string_view a, std::string_view b);
  double operator()(std::string_view a, std::string_view b) { return similarity(a, b); }

  // One similarity, after which the backend's cache and stop words are
  // released.
  double call_once(std::string_view a, std::string_view b) &&;

 private:
  StopWordSet stop_words_;
  SimilarityCache cache_;
};

}  // namespace kf
