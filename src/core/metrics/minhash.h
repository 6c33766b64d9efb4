// MinHash candidate search: finds the pairs of texts that are likely
// near-duplicates without comparing every pair, so that the redundancy metric
// calls the (possibly costly) similarity function only for those.
//
// Each text is lower-cased, split into words at Unicode white space and
// shingled into the FNV-1a 64-bit hashes of its consecutive word pairs (a
// one-word text: of that word). Its signature holds, for each of 128 slots,
// the least value of h_i(x) = a_i * x + b_i over its shingles (modulo 2^64);
// a text without shingles keeps the all-ones signature. The 128 slots form
// 32 bands of 4 rows; texts whose signatures agree on all four slots of some
// band share a bucket there, and only such texts are estimated. Every
// constant is fixed, so signatures and results are the same on every run and
// machine.
//
// The index knows nothing of steps: it holds texts under their positions
// 0, 1, 2 ... in insertion order (fewer than 2^32 - 1 of them).
// Thread-safety: none; one index is built and queried on one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kf {

inline constexpr std::size_t kMinHashSlots = 128;
inline constexpr std::size_t kMinHashBands = 32;
inline constexpr std::size_t kMinHashRows = kMinHashSlots / kMinHashBands;  // 4

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Slot i hashes with a_i = a_0 + i * kMinHashAStep and b_i = b_0 + i * kMinHashBStep.
inline constexpr std::uint64_t kMinHashA0 = 0xefb43b70a66c86aaULL;
inline constexpr std::uint64_t kMinHashB0 = 0x434b25e66e14fed5ULL;
inline constexpr std::uint64_t kMinHashAStep = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t kMinHashBStep = 0x6c62272e07bb0142ULL;

using MinHashSignature = std::array<std::uint64_t, kMinHashSlots>;
// The band keys of a signature, band after band (see MinHashIndex).
using MinHashBandKeys = std::array<std::uint64_t, kMinHashBands>;

// FNV-1a 64-bit of `bytes` (each byte XORed in, then multiplied by the prime).
std::uint64_t fnv1a_64(std::string_view bytes);

// The shingle hashes of already split words: one FNV-1a hash per pair of
// consecutive words joined by one space, in order and with repeats; for a
// single word its own hash; none for no words.
std::vector<std::uint64_t> hash_word_pairs(const std::vector<std::string_view>& words);

// The shingle hashes of a text: hash_word_pairs of the words of its full
// Unicode lower-case form. Case and the amount of white space between words
// make no difference.
std::vector<std::uint64_t> minhash_shingles(std::string_view text);

// The signature of a list of shingle hashes (all ones when it is empty).
MinHashSignature minhash_signature(const std::vector<std::uint64_t>& shingles);

// Buffers that a caller shingling text after text reuses, so that shingling
// allocates nothing once they have grown.
struct MinHashScratch {
  std::vector<std::string_view> words;
  std::vector<std::uint64_t> shingles;
};

// minhash_shingles(text) into scratch.shingles (replacing its contents).
void minhash_shingles_into(std::string_view text, MinHashScratch& scratch);

// minhash_signature(minhash_shingles(text)), through the caller's buffers.
MinHashSignature minhash_text_signature(std::string_view text, MinHashScratch& scratch);

// The band keys of a signature, as MinHashIndex gives them to its buckets.
MinHashBandKeys minhash_band_keys(const MinHashSignature& signature);

// Candidate pairs grouped by their later position: the earlier positions
// paired with `later` are of(later), ascending. Positions are 32-bit, as
// the index's are.
struct MinHashCandidates {
  std::vector<std::uint32_t> offsets;  // one per position, plus the end
  std::vector<std::uint32_t> earlier;

  std::span<const std::uint32_t> of(std::size_t later) const {
    return std::span<const std::uint32_t>(earlier).subspan(offsets[later],
                                                           offsets[later + 1] - offsets[later]);
  }
};

// The threshold and window with which the redundancy metric queries.
inline constexpr double kSrrMinHashThreshold = 0.3;
inline constexpr std::size_t kSrrMinHashWindow = 256;

// The candidates of MinHashIndex::candidates_by_later(window) over `texts`
// inserted in order, found in one pass that holds only the window: a text's
// signature and band keys are computed when it comes into the window and
// dropped when it leaves, so at most window + 1 are held at a time, and
// each position's bucket links are found among the window's positions.
// `distinct_of[p]` numbers the distinct text at position p (equal texts,
// equal numbers, each below `distinct`).
MinHashCandidates minhash_window_candidates(std::span<const std::string_view> texts,
                                            std::span<const std::uint32_t> distinct_of,
                                            std::size_t distinct, double jaccard_threshold,
                                            std::size_t window);

// Takes the candidates of one later position (>= 1), ascending.
using MinHashCandidateVisit =
    std::function<void(std::size_t later, std::span<const std::uint32_t> earlier)>;

// The same search, handing each later position's candidates to `visit` as
// they are found, positions in ascending order (empty lists included), so
// that the lists need not be held.
void minhash_window_visit(std::span<const std::string_view> texts,
                          std::span<const std::uint32_t> distinct_of, std::size_t distinct,
                          double jaccard_threshold, std::size_t window,
                          const MinHashCandidateVisit& visit);

class MinHashIndex {
 public:
  // An empty index whose candidates need an estimated Jaccard similarity of
  // at least `jaccard_threshold`.
  explicit MinHashIndex(double jaccard_threshold);

  // Adds one text under the next position (the number of texts inserted
  // before) and returns that position.
  std::size_t insert(std::string_view text);

  // Adds, under the next position, a text equal to the one already at
  // `earlier` (< size()): the same signature and band keys as insert would
  // compute, without shingling the text again. Returns the new position.
  std::size_t insert_same_as(std::size_t earlier);

  // Adds, under the next position, a text whose signature is `signature`
  // (as minhash_signature(minhash_shingles(text)) gives it, e.g. remembered
  // by an enclosing analysis). The index refers to `signature` instead of
  // copying it, so it must stay where it is while the index is used.
  // Returns the new position.
  std::size_t insert_signature(const MinHashSignature& signature);

  // Makes room for `texts` texts in all, so that a caller that knows the
  // count inserts without regrowing.
  void reserve(std::size_t texts);

  // The number of texts inserted.
  std::size_t size() const { return signature_of_.size(); }

  double jaccard_threshold() const { return jaccard_threshold_; }

  // The signature of the text at `position` (< size()).
  const MinHashSignature& signature(std::size_t position) const {
    return *signatures_[signature_of_[position]];
  }

  // The share of the 128 slots in which the signatures of two inserted texts
  // agree: the estimated Jaccard similarity of their shingle sets.
  double estimate(std::size_t i, std::size_t j) const;

  // The candidate pairs among all inserted texts, each once as (earlier,
  // later) position: pairs that share a bucket in at least one band, lie at
  // most `window` positions apart when a window is given (a distance equal
  // to the window still counts), and whose estimate reaches the threshold.
  // Sorted ascending by (earlier, later), so the result does not depend on
  // any hash order.
  std::vector<std::pair<std::size_t, std::size_t>> candidate_pairs(
      std::optional<std::size_t> window) const;

  // The same pairs as candidate_pairs, grouped by later position.
  MinHashCandidates candidates_by_later(std::optional<std::size_t> window) const;

 private:
  // Gives the signature just appended to signatures_ its band keys and the
  // next position; returns that position.
  std::size_t finish_signature();

  double jaccard_threshold_;
  // The signatures as inserted, each once: insert_same_as shares the earlier
  // text's. signature_of_[position] indexes signatures_, which point into
  // owned_ (the texts given to insert; a deque, so they never move) or at
  // the signatures given to insert_signature.
  std::deque<MinHashSignature> owned_;
  std::vector<const MinHashSignature*> signatures_;
  std::vector<std::uint32_t> signature_of_;
  // The 32 band keys of each signature, by signature: the FNV-1a hash of the
  // band's four slots written as 8 bytes each, least significant first. Two
  // texts share a bucket of band b exactly when their keys for b are equal.
  std::vector<MinHashBandKeys> band_keys_;
  MinHashScratch scratch_;  // for insert
};

}  // namespace kf
