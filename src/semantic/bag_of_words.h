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

// bow_similarity's rounding: four decimals, halves away from zero.
double round_similarity(double cosine);

// The cosine of the two texts' vectors, rounded to four decimals. No cache.
double bow_similarity(const StopWordSet& stop_words, std::string_view a, std::string_view b);

// The single-threaded backend of every ordinary analysis: its own stop-word
// set and a cache from each exact text passed in (before lower-casing) to its
// vector, which grows for the backend's lifetime. Copying copies the cache.
//
// Speed: the metrics call it millions of times on a long trace, mostly with
// texts it has seen (the information-sufficiency window passes one text with
// each of its up to 64 predecessors). So each cached text also keeps its
// words as numbers (the backend interns every distinct word once), a small
// table remembers where recently passed texts live (a hit still compares the
// bytes, so a changed buffer is never mistaken for the old text), and the
// first text's words stay spread out in a table by word number while the
// same first text comes again. The cosine is the same sum as
// TermVector::cosine, over the first text's words in first-occurrence order,
// so every value has the same bits. Texts handed over by index_text are
// compared by handle without the lookup.
// Thread-safety: confined to one thread.
class BowSimilarity final : public IndexedSimilarity {
 public:
  BowSimilarity();
  BowSimilarity(const BowSimilarity& other);
  BowSimilarity& operator=(const BowSimilarity& other);
  BowSimilarity(BowSimilarity&& other) noexcept;
  BowSimilarity& operator=(BowSimilarity&& other) noexcept;
  ~BowSimilarity() = default;

  // The cached vector of `text`, built and stored on first use. The reference
  // stays valid as long as the backend.
  const TermVector& term_vector(std::string_view text);

  // The rounded cosine of the vectors of a and b.
  double similarity(std::string_view a, std::string_view b) override;
  double operator()(std::string_view a, std::string_view b) { return similarity(a, b); }

  // The handle of `text`'s cache entry (one per distinct text, numbered in
  // the order cached). Handles stay valid in copies and moves of the
  // backend, until it is released.
  Handle index_text(std::string_view text) override;
  // similarity() of the texts behind two handles of this backend.
  double similarity_of(Handle a, Handle b) override;

  // One similarity, after which the backend's cache and stop words are
  // released.
  double call_once(std::string_view a, std::string_view b) &&;

  const StopWordSet& stop_words() const { return stop_words_; }
  std::size_t cached_texts() const { return cache_.size(); }

 private:
  // A cached text: its terms as word numbers with their frequencies, in the
  // first-occurrence order of its TermVector (the same counts divided by
  // the same total). The TermVector itself is only built when asked for.
  struct Term {
    double frequency = 0.0;
    std::uint32_t id = 0;  // word number
  };
  struct Entry {
    // Its run in `terms_`: a placeholder of frequency 0 at position 0, then
    // each term, so that a term's position counts from 1 (see cosine_of).
    // No run (size 0) for a text without words.
    std::size_t first = 0;
    std::size_t size = 0;
    double norm_sq = 0.0;             // sum of squared frequencies, in term order
    double root = 0.0;                // std::sqrt(norm_sq)
    Handle handle = 0;                // its position in `entries_`
    std::shared_ptr<const TermVector> vector;  // immutable, so copies may share it
  };
  // Where a recently passed text's entry is, by the address and length of
  // the caller's bytes.
  struct Recent {
    const char* data = nullptr;
    std::size_t size = 0;
    const std::string* key = nullptr;
    const Entry* entry = nullptr;
  };
  static constexpr std::size_t kRecentSlots = 256;

  using Cache = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;
  using CacheIterator = Cache::iterator;

  // The entry of `text`, found through the recent-text table first.
  const Entry& entry(std::string_view text);
  // The entry of `text` in the cache, built and stored on first use.
  CacheIterator cached(std::string_view text);
  // The entry of a text the cache does not hold.
  Entry build_entry(std::string_view text);
  // The rounded cosine of two entries.
  double cosine_of(const Entry& ea, const Entry& eb);
  // Forgets every pointer into the cache (after a copy, a move or a release).
  void reset_lookups();
  // Points `entries_` at this backend's own cache (after a copy).
  void index_entries();

  StopWordSet stop_words_;
  std::size_t longest_stop_word_ = 0;
  Cache cache_;
  std::vector<const Entry*> entries_;  // by handle
  // The terms of every entry, back to back: one allocation for all of them,
  // and a copy of the backend keeps the runs where they are.
  std::vector<Term> terms_;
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

    std::vector<std::uint64_t> slots_;  // (hash tag | id + 1), 0 empty
    std::string chars_;                 // the words, back to back
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset and length by id
  };

  WordIds word_ids_;
  std::vector<Recent> recent_;
  // The entry whose terms are spread out in `position_of_` (word number ->
  // term position + 1, 0 for a word it lacks).
  const Entry* spread_ = nullptr;
  std::vector<std::uint32_t> position_of_;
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
