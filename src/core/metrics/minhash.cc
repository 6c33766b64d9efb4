#include "core/metrics/minhash.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "core/metrics/fast_text.h"
#include "core/text/case_map.h"
#include "core/text/unicode.h"

namespace kf {

namespace {

constexpr std::uint64_t fnv1a_continue(std::uint64_t h, std::string_view bytes) {
  for (char ch : bytes) {
    h ^= static_cast<unsigned char>(ch);
    h *= kFnvPrime;
  }
  return h;
}

struct SlotHashes {
  std::array<std::uint64_t, kMinHashSlots> a{};
  std::array<std::uint64_t, kMinHashSlots> b{};
};

constexpr SlotHashes make_slot_hashes() {
  SlotHashes h;
  for (std::size_t i = 0; i < kMinHashSlots; ++i) {
    h.a[i] = kMinHashA0 + static_cast<std::uint64_t>(i) * kMinHashAStep;
    h.b[i] = kMinHashB0 + static_cast<std::uint64_t>(i) * kMinHashBStep;
  }
  return h;
}

constexpr SlotHashes kSlotHashes = make_slot_hashes();
static_assert(kSlotHashes.a[1] == 0x8debb52a25b702bfULL);
static_assert(kSlotHashes.b[1] == 0xafad4d1475d00017ULL);

// Whether stepping h_i(x) by kMinHashAStep * x + kMinHashBStep, as
// lower_to_minima does, gives a_i * x + b_i in every slot.
constexpr bool stepped_hashes_match(std::uint64_t x) {
  std::uint64_t h = kMinHashA0 * x + kMinHashB0;
  for (std::size_t i = 0; i < kMinHashSlots; ++i) {
    if (h != kSlotHashes.a[i] * x + kSlotHashes.b[i]) return false;
    h += kMinHashAStep * x + kMinHashBStep;
  }
  return true;
}
static_assert(stepped_hashes_match(0) && stepped_hashes_match(0x0123456789abcdefULL) &&
              stepped_hashes_match(~std::uint64_t{0}));

// The hot loops below are compiled for several instruction sets and the best
// one the processor has is picked when the program loads (GCC on x86-64; the
// results are the same integers on every path). Not under the thread
// sanitizer, whose instrumented load-time resolvers would run before it starts.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define KF_MINHASH_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KF_MINHASH_CLONES
#endif

// The signature of no shingles: every slot all ones.
constexpr MinHashSignature make_empty_signature() {
  MinHashSignature sig{};
  for (std::uint64_t& slot : sig) slot = std::numeric_limits<std::uint64_t>::max();
  return sig;
}

constexpr MinHashSignature kEmptySignature = make_empty_signature();

constexpr std::uint64_t kSignedOrderOffset = std::uint64_t{1} << 63;

// Lowers each of the offset slots (see lower_to_minima) to the least of it
// and the hashes of the kCount shingles at `x`, taken side by side in one
// pass over the slots.
template <std::size_t kCount>
[[gnu::always_inline]] inline void lower_offset_slots(const std::uint64_t* x,
                                                      std::int64_t* __restrict offset) {
  std::uint64_t h[kCount];
  std::uint64_t step[kCount];
  for (std::size_t k = 0; k < kCount; ++k) {
    h[k] = kMinHashA0 * x[k] + kMinHashB0 + kSignedOrderOffset;
    step[k] = kMinHashAStep * x[k] + kMinHashBStep;
  }
  for (std::size_t i = 0; i < kMinHashSlots; ++i) {
    std::int64_t least = offset[i];
#pragma GCC unroll 4
    for (std::size_t k = 0; k < kCount; ++k) {
      const auto slot = static_cast<std::int64_t>(h[k]);
      least = least < slot ? least : slot;
      h[k] += step[k];
    }
    offset[i] = least;
  }
}

// Lowers `sig` to the minima over `shingles`. Since a_i and b_i grow by
// fixed steps, h_{i+1}(x) = h_i(x) + (kMinHashAStep * x + kMinHashBStep)
// modulo 2^64: one addition per slot instead of a multiplication, and loops
// without branches that the compiler turns into vector minima where the
// processor has them, four shingles per pass over the slots. Meanwhile the
// slots are kept offset by 2^63 (modulo 2^64, which commutes with the
// steps), so that their unsigned order is the signed order that vector
// units compare directly. Repeated shingles lower nothing again, so they
// need not be removed first.
KF_MINHASH_CLONES
void lower_to_minima(const std::vector<std::uint64_t>& shingles, std::uint64_t* __restrict sig) {
  constexpr std::size_t kAtOnce = 4;
  std::int64_t offset[kMinHashSlots];
  for (std::size_t i = 0; i < kMinHashSlots; ++i) {
    offset[i] = static_cast<std::int64_t>(sig[i] ^ kSignedOrderOffset);
  }
  const std::size_t n = shingles.size();
  std::size_t at = 0;
  for (; at + kAtOnce <= n; at += kAtOnce) lower_offset_slots<kAtOnce>(shingles.data() + at, offset);
  for (; at < n; ++at) lower_offset_slots<1>(shingles.data() + at, offset);
  for (std::size_t i = 0; i < kMinHashSlots; ++i) {
    sig[i] = static_cast<std::uint64_t>(offset[i]) ^ kSignedOrderOffset;
  }
}

// The band keys of `sig` into `keys` (kMinHashBands of them): per band, the
// FNV-1a hash of its four slots, each written as 8 bytes, least significant
// first. The bands are hashed side by side, byte after byte: their
// multiplications are independent, so they overlap, and vector units take
// several bands at once.
KF_MINHASH_CLONES
void band_keys_into(const MinHashSignature& sig, std::uint64_t* __restrict keys) {
  std::uint64_t h[kMinHashBands];
  std::uint64_t row[kMinHashBands];  // row r of every band
  for (std::size_t band = 0; band < kMinHashBands; ++band) h[band] = kFnvOffsetBasis;
  for (std::size_t r = 0; r < kMinHashRows; ++r) {
    for (std::size_t band = 0; band < kMinHashBands; ++band)
      row[band] = sig[band * kMinHashRows + r];
    for (int byte = 0; byte < 8; ++byte) {
      for (std::size_t band = 0; band < kMinHashBands; ++band)
        h[band] = (h[band] ^ ((row[band] >> (8 * byte)) & 0xFF)) * kFnvPrime;
    }
  }
  for (std::size_t band = 0; band < kMinHashBands; ++band) keys[band] = h[band];
}

// The number of slots in which two signatures agree, counted four slots to
// a vector in straight code: AVX2 and above compare each vector at once,
// where a wider vector would be split badly on AVX2.
KF_MINHASH_CLONES
std::size_t minhash_equal_slots(const std::uint64_t* __restrict a,
                                const std::uint64_t* __restrict b) {
  using Lanes = std::uint64_t __attribute__((vector_size(32)));
  constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(std::uint64_t);
  static_assert(kMinHashSlots % kLanes == 0);
  Lanes agree{};  // per lane, the number of agreeing slots
#pragma GCC unroll 32
  for (std::size_t k = 0; k < kMinHashSlots / kLanes; ++k) {
    Lanes x;
    Lanes y;
    std::memcpy(&x, a + k * kLanes, sizeof x);
    std::memcpy(&y, b + k * kLanes, sizeof y);
    agree -= reinterpret_cast<Lanes>(x == y);  // all ones where they agree
  }
  std::size_t equal = 0;
  for (std::size_t k = 0; k < kLanes; ++k) equal += agree[k];
  return equal;
}

// The least number of agreeing slots whose share reaches `jaccard_threshold`
// (kMinHashSlots + 1 when none does, as for a NaN): a share of e slots
// reaches it exactly when e is at least this number.
std::size_t minhash_slots_needed(double jaccard_threshold) {
  std::size_t needed = 0;
  while (needed <= kMinHashSlots &&
         !(static_cast<double>(needed) / static_cast<double>(kMinHashSlots) >= jaccard_threshold)) {
    ++needed;
  }
  return needed;
}

// What ascii_shingles_into makes of each byte: its lower-case form for a
// byte of a word, or one of the two marks below.
constexpr std::int16_t kShingleSpace = -1;
constexpr std::int16_t kShingleNonAscii = -2;

constexpr std::array<std::int16_t, 256> make_shingle_bytes() {
  std::array<std::int16_t, 256> bytes{};
  for (std::size_t b = 0; b < bytes.size(); ++b) {
    const auto ch = static_cast<char>(b);
    bytes[b] = b >= 0x80                   ? kShingleNonAscii
               : text::is_ascii_space(ch) ? kShingleSpace
                                          : static_cast<std::int16_t>(text::ascii_lower(ch));
  }
  return bytes;
}

constexpr std::array<std::int16_t, 256> kShingleBytes = make_shingle_bytes();

// minhash_shingles of an all-ASCII text into `out`, in one pass without
// copies: lower-casing is then byte for byte, white space is one byte, and
// each word pair's hash continues the hash of "first word + space" with the
// bytes of the second word. Returns false, with `out` unspecified, when the
// text has a byte of 0x80 or above (the caller then takes the general path).
bool ascii_shingles_into(std::string_view text, std::vector<std::uint64_t>& out) {
  out.clear();
  std::size_t words = 0;
  std::uint64_t word = kFnvOffsetBasis;  // the current word so far
  std::uint64_t pair = kFnvOffsetBasis;  // previous word, space, current word so far
  std::uint64_t first_word = kFnvOffsetBasis;
  bool in_word = false;
  for (const char ch : text) {
    const std::int16_t byte = kShingleBytes[static_cast<unsigned char>(ch)];
    if (byte == kShingleNonAscii) return false;
    if (byte == kShingleSpace) {
      if (!in_word) continue;
      in_word = false;
      if (words == 1) {
        first_word = word;
      } else {
        out.push_back(pair);
      }
      pair = (word ^ static_cast<unsigned char>(' ')) * kFnvPrime;
      continue;
    }
    if (!in_word) {
      in_word = true;
      ++words;
      word = kFnvOffsetBasis;
    }
    const auto lowered = static_cast<std::uint64_t>(byte);
    word = (word ^ lowered) * kFnvPrime;
    pair = (pair ^ lowered) * kFnvPrime;
  }
  if (in_word) {
    if (words == 1) {
      first_word = word;
    } else {
      out.push_back(pair);
    }
  }
  if (words == 1) out.push_back(first_word);
  return true;
}

void hash_word_pairs_into(const std::vector<std::string_view>& words,
                          std::vector<std::uint64_t>& hashes) {
  hashes.clear();
  if (words.size() == 1) {
    hashes.push_back(fnv1a_64(words[0]));
    return;
  }
  if (words.size() < 2) return;
  hashes.reserve(words.size() - 1);
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    std::uint64_t h = fnv1a_continue(kFnvOffsetBasis, words[k]);
    h = fnv1a_continue(h, " ");
    hashes.push_back(fnv1a_continue(h, words[k + 1]));
  }
}

// The band keys of distinct texts (those of minhash_band_keys of each one's
// signature), handed over band after band: column(band) gives every distinct
// text's key for `band`, bands in ascending order. A span given stays valid
// only until the next call.
using MinHashBandColumns = std::function<std::span<const std::uint64_t>(std::size_t band)>;

// The source over keys held as one array per distinct text: keys_of[d]
// points at distinct text d's keys, which must outlive the source.
MinHashBandColumns minhash_band_columns(std::span<const MinHashBandKeys* const> keys_of) {
  return [keys_of, column = std::vector<std::uint64_t>()](std::size_t band) mutable {
    column.resize(keys_of.size());
    for (std::size_t id = 0; id < keys_of.size(); ++id) column[id] = (*keys_of[id])[band];
    return std::span<const std::uint64_t>(column);
  };
}

// links[band][p]: the latest position before p whose key for `band` equals
// p's, or kMinHashNone. Following these links from a position visits its
// bucket of that band backwards, nearest first. `distinct_of[p]` numbers p's
// signature (below `distinct`); column(band) gives every signature's key for
// the band.
//
// Positions that share a signature share every key, so the buckets are
// found among the distinct signatures: bucket_of[d] numbers the bucket of
// signature d in the band at hand by the first signature in it. One
// open-addressing table from key to that signature serves band after band;
// an entry belongs to the band it is stamped with, so the table needs no
// clearing between bands. Each band's links are allocated after its keys
// are asked for, so they can take the place of the keys a source frees.
constexpr std::uint32_t kMinHashNone = std::numeric_limits<std::uint32_t>::max();

using MinHashBandLinks = std::array<std::unique_ptr<std::uint32_t[]>, kMinHashBands>;

MinHashBandLinks minhash_band_links(std::span<const std::uint32_t> distinct_of,
                                    std::size_t distinct, const MinHashBandColumns& column) {
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t id = 0;
    std::uint32_t band_stamp = 0;  // band + 1; 0 is never used
  };
  const std::size_t n = distinct_of.size();
  std::size_t capacity = 16;
  while (capacity < 2 * distinct) capacity *= 2;
  const std::size_t mask = capacity - 1;
  std::vector<Slot> table(capacity);
  std::vector<std::uint32_t> bucket_of(distinct);
  std::vector<std::uint32_t> latest(distinct);  // per bucket, its latest position so far
  MinHashBandLinks links;
  for (std::size_t band = 0; band < kMinHashBands; ++band) {
    const auto stamp = static_cast<std::uint32_t>(band + 1);
    const std::span<const std::uint64_t> keys = column(band);
    for (std::size_t id = 0; id < distinct; ++id) {
      const std::uint64_t key = keys[id];
      // The keys are FNV-1a hashes: their bits are mixed enough to index by.
      std::size_t at = static_cast<std::size_t>(key ^ (key >> 29)) & mask;
      while (table[at].band_stamp == stamp && table[at].key != key) at = (at + 1) & mask;
      Slot& slot = table[at];
      if (slot.band_stamp != stamp) slot = Slot{key, static_cast<std::uint32_t>(id), stamp};
      bucket_of[id] = slot.id;
    }
    std::fill(latest.begin(), latest.end(), kMinHashNone);
    // Every link is written here before it is read.
    links[band] = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    std::uint32_t* band_links = links[band].get();
    for (std::size_t p = 0; p < n; ++p) {
      std::uint32_t& last = latest[bucket_of[distinct_of[p]]];
      band_links[p] = last;
      last = static_cast<std::uint32_t>(p);
    }
  }
  return links;
}

// Each later position j gathers the earlier ones that share a bucket with it
// in some band (following link(band, p), the latest position before p in
// p's bucket of the band or kMinHashNone, and within the window), judges
// each of them once by accept(i, j), and hands those accepted, ascending, to
// visit(j, earlier). enter(j) is called before position j is judged,
// positions in ascending order; a link is read only after enter has been
// called for its position.
template <class Link, class Enter, class Accept, class Visit>
void minhash_visit_candidates(std::size_t n, Link&& link, std::optional<std::size_t> window,
                              Enter&& enter, Accept&& accept, Visit&& visit) {
  if (n < 2) return;
  // By position, the later position that last judged it. Within a window
  // the positions judged for one later position are fewer than a ring of
  // at least window + 1, so the ring serves, indexed by position modulo it.
  const std::size_t judged_size = window ? std::bit_ceil(std::min(n, *window + 1)) : n;
  const std::size_t judged_mask = window ? judged_size - 1 : ~std::size_t{0};
  std::vector<std::uint32_t> judged(judged_size, kMinHashNone);
  std::vector<std::uint32_t> earlier;
  // Within a window of at most kMarkedDistances, the accepted positions are
  // marked by their distance from j, a bit each, and read back farthest
  // first, which is ascending; other searches sort them.
  constexpr std::size_t kMarkedDistances = 256;
  const bool marked = window && *window <= kMarkedDistances;
  const std::size_t farthest = window ? *window : n;  // the farthest a candidate lies back
  std::array<std::uint64_t, kMarkedDistances / 64> marks{};
  enter(0);
  for (std::size_t j = 1; j < n; ++j) {
    enter(j);
    earlier.clear();
    for (std::size_t band = 0; band < kMinHashBands; ++band) {
      for (std::uint32_t i = link(band, j); i != kMinHashNone; i = link(band, i)) {
        if (j - i > farthest) break;
        std::uint32_t& last_judged = judged[i & judged_mask];
        if (last_judged == j) continue;
        last_judged = static_cast<std::uint32_t>(j);
        if (!accept(i, j)) continue;
        if (marked) {
          const std::size_t mark = j - i - 1;
          marks[mark / 64] |= std::uint64_t{1} << (mark % 64);
        } else {
          earlier.push_back(i);
        }
      }
    }
    if (marked) {
      for (std::size_t w = marks.size(); w-- > 0;) {
        for (std::uint64_t bits = marks[w]; bits != 0;) {
          const int top = 63 - std::countl_zero(bits);
          bits &= ~(std::uint64_t{1} << top);
          earlier.push_back(
              static_cast<std::uint32_t>(j - 1 - (w * 64 + static_cast<std::size_t>(top))));
        }
        marks[w] = 0;
      }
    } else {
      std::sort(earlier.begin(), earlier.end());
    }
    visit(j, std::span<const std::uint32_t>(earlier));
  }
}

// The links of every band, held in full.
auto links_of(const MinHashBandLinks& links) {
  return [&links](std::size_t band, std::size_t p) { return links[band][p]; };
}

// A visitor that collects the candidates of n positions by later position
// into `result`, set up here.
auto collect_candidates(MinHashCandidates& result, std::size_t n) {
  result.offsets.assign(n + 1, 0);
  return [&result](std::size_t j, std::span<const std::uint32_t> earlier) {
    result.earlier.insert(result.earlier.end(), earlier.begin(), earlier.end());
    result.offsets[j + 1] = static_cast<std::uint32_t>(result.earlier.size());
  };
}

// The visited candidates, collected by later position.
template <class Enter, class Accept>
MinHashCandidates minhash_judge_candidates(std::size_t n, const MinHashBandLinks& links_of_bands,
                                           std::optional<std::size_t> window, Enter&& enter,
                                           Accept&& accept) {
  MinHashCandidates result;
  minhash_visit_candidates(n, links_of(links_of_bands), window, enter, accept,
                           collect_candidates(result, n));
  return result;
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) { return fnv1a_continue(kFnvOffsetBasis, bytes); }

std::vector<std::uint64_t> hash_word_pairs(const std::vector<std::string_view>& words) {
  std::vector<std::uint64_t> hashes;
  hash_word_pairs_into(words, hashes);
  return hashes;
}

void minhash_shingles_into(std::string_view text, MinHashScratch& scratch) {
  if (ascii_shingles_into(text, scratch.shingles)) return;
  const std::string lowered = text::lower_case(text);
  fast_split_words_into(lowered, scratch.words);
  hash_word_pairs_into(scratch.words, scratch.shingles);
}

std::vector<std::uint64_t> minhash_shingles(std::string_view text) {
  MinHashScratch scratch;
  minhash_shingles_into(text, scratch);
  return std::move(scratch.shingles);
}

MinHashSignature minhash_signature(const std::vector<std::uint64_t>& shingles) {
  MinHashSignature sig = kEmptySignature;
  lower_to_minima(shingles, sig.data());
  return sig;
}

MinHashSignature minhash_text_signature(std::string_view text, MinHashScratch& scratch) {
  minhash_shingles_into(text, scratch);
  return minhash_signature(scratch.shingles);
}

MinHashBandKeys minhash_band_keys(const MinHashSignature& signature) {
  MinHashBandKeys keys;
  band_keys_into(signature, keys.data());
  return keys;
}

MinHashIndex::MinHashIndex(double jaccard_threshold) : jaccard_threshold_(jaccard_threshold) {}

void MinHashIndex::reserve(std::size_t texts) {
  signatures_.reserve(texts);
  signature_of_.reserve(texts);
  band_keys_.reserve(texts);
}

std::size_t MinHashIndex::finish_signature() {
  const std::size_t id = signatures_.size() - 1;
  band_keys_into(*signatures_.back(), band_keys_.emplace_back().data());
  signature_of_.push_back(static_cast<std::uint32_t>(id));
  return signature_of_.size() - 1;
}

std::size_t MinHashIndex::insert(std::string_view text) {
  minhash_shingles_into(text, scratch_);
  MinHashSignature& sig = owned_.emplace_back(kEmptySignature);
  lower_to_minima(scratch_.shingles, sig.data());
  signatures_.push_back(&sig);
  return finish_signature();
}

std::size_t MinHashIndex::insert_signature(const MinHashSignature& signature) {
  signatures_.push_back(&signature);
  return finish_signature();
}

std::size_t MinHashIndex::insert_same_as(std::size_t earlier) {
  signature_of_.push_back(signature_of_[earlier]);
  return signature_of_.size() - 1;
}

double MinHashIndex::estimate(std::size_t i, std::size_t j) const {
  if (signature_of_[i] == signature_of_[j]) return 1.0;  // every slot agrees
  const std::size_t equal = minhash_equal_slots(signature(i).data(), signature(j).data());
  return static_cast<double>(equal) / static_cast<double>(kMinHashSlots);
}

MinHashCandidates MinHashIndex::candidates_by_later(std::optional<std::size_t> window) const {
  std::vector<const MinHashBandKeys*> keys_of(signatures_.size());
  for (std::size_t id = 0; id < keys_of.size(); ++id) {
    keys_of[id] = &band_keys_[id];
  }
  const auto links =
      minhash_band_links(signature_of_, keys_of.size(), minhash_band_columns(keys_of));
  const std::size_t needed = minhash_slots_needed(jaccard_threshold_);
  return minhash_judge_candidates(
      signature_of_.size(), links, window, [](std::size_t) {}, [&](std::size_t i, std::size_t j) {
        if (signature_of_[i] == signature_of_[j]) return kMinHashSlots >= needed;
        return minhash_equal_slots(signature(i).data(), signature(j).data()) >= needed;
      });
}

namespace {

// The links of minhash_visit_candidates for a search that looks back at most
// `window` positions, found as the positions come in and held for the last
// window + 1 of them only. A link reaching further back than the window is
// never followed (the walk stops there), so it is recorded as kMinHashNone.
// Per band, a table of chains by key hash: head[h] is the latest position
// whose key falls in bucket h, and each position's chain entry the one before
// it in the same bucket, so the latest position with an equal key is found by
// walking the chain back until it leaves the window. A position's key is
// read only while it is in the window.
class WindowLinks {
 public:
  explicit WindowLinks(std::size_t window) : window_(window) {
    std::size_t ring = 2;
    while (ring < window + 2) ring *= 2;
    ring_mask_ = ring - 1;
    std::size_t heads = 16;
    while (heads < 4 * (window + 1)) heads *= 2;
    head_mask_ = heads - 1;
    links_.assign(kMinHashBands * ring, kMinHashNone);
    chains_.assign(kMinHashBands * ring, kMinHashNone);
    heads_.assign(kMinHashBands * heads, kMinHashNone);
  }

  // Records position p (each once, ascending), whose band keys are `keys`,
  // finding its links; key_of(q, band) gives the key of an earlier position
  // q within the window.
  template <class KeyOf>
  void add(std::uint32_t p, const MinHashBandKeys& keys, KeyOf&& key_of) {
    const std::size_t ring = ring_mask_ + 1;
    const std::size_t heads = head_mask_ + 1;
    for (std::size_t band = 0; band < kMinHashBands; ++band) {
      const std::uint64_t key = keys[band];
      // The keys are FNV-1a hashes: their bits are mixed enough to index by.
      std::uint32_t& head =
          heads_[band * heads + (static_cast<std::size_t>(key ^ (key >> 29)) & head_mask_)];
      std::uint32_t* chain = chains_.data() + band * ring;
      std::uint32_t found = kMinHashNone;
      for (std::uint32_t q = head; q != kMinHashNone && p - q <= window_;
           q = chain[q & ring_mask_]) {
        if (key_of(q, band) == key) {
          found = q;
          break;
        }
      }
      links_[band * ring + (p & ring_mask_)] = found;
      chain[p & ring_mask_] = head;
      head = p;
    }
  }

  // The link of position p (added, and within the window of the latest).
  std::uint32_t link(std::size_t band, std::size_t p) const {
    return links_[band * (ring_mask_ + 1) + (p & ring_mask_)];
  }

 private:
  std::size_t window_;
  std::size_t ring_mask_ = 0;
  std::size_t head_mask_ = 0;
  std::vector<std::uint32_t> links_;   // by band, then position modulo the ring
  std::vector<std::uint32_t> chains_;  // the same
  std::vector<std::uint32_t> heads_;   // by band, then key bucket
};

}  // namespace

void minhash_window_visit(std::span<const std::string_view> texts,
                          std::span<const std::uint32_t> distinct_of, std::size_t distinct,
                          double jaccard_threshold, std::size_t window,
                          const MinHashCandidateVisit& visit) {
  const std::size_t n = texts.size();
  // The signatures and band keys of the distinct texts at the positions of
  // the window [j - window, j], in a pool of window + 1 slots: slot_of[d] is
  // distinct text d's slot (kNoSlot when it has none), uses[d] the number of
  // window positions holding it.
  constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
  const std::size_t pool_size = std::min(n, window + 1);
  std::vector<MinHashSignature> pool(pool_size);
  std::vector<MinHashBandKeys> pool_keys(pool_size);
  std::vector<std::uint32_t> free_slots(pool_size);
  for (std::size_t k = 0; k < pool_size; ++k) {
    free_slots[k] = static_cast<std::uint32_t>(pool_size - 1 - k);
  }
  std::vector<std::uint32_t> slot_of(distinct, kNoSlot);
  std::vector<std::uint32_t> uses(distinct, 0);
  WindowLinks links(std::min(window, n));
  // The pool slot of each position in the window, by position modulo a ring
  // of at least window + 1: two positions there hold the same slot exactly
  // when they hold the same text.
  const std::size_t ring_mask = std::bit_ceil(std::min(n, window + 1)) - 1;
  std::vector<std::uint32_t> slot_at(ring_mask + 1);
  const std::size_t needed = minhash_slots_needed(jaccard_threshold);
  MinHashScratch scratch;
  const auto key_of = [&](std::uint32_t q, std::size_t band) {
    return pool_keys[slot_of[distinct_of[q]]][band];
  };
  const auto enter = [&](std::size_t j) {
    if (j > window) {
      const std::uint32_t left = distinct_of[j - window - 1];
      if (--uses[left] == 0) {
        free_slots.push_back(slot_of[left]);
        slot_of[left] = kNoSlot;
      }
    }
    const std::uint32_t d = distinct_of[j];
    if (uses[d]++ == 0) {
      slot_of[d] = free_slots.back();
      free_slots.pop_back();
      pool[slot_of[d]] = minhash_text_signature(texts[j], scratch);
      band_keys_into(pool[slot_of[d]], pool_keys[slot_of[d]].data());
    }
    slot_at[j & ring_mask] = slot_of[d];
    links.add(static_cast<std::uint32_t>(j), pool_keys[slot_of[d]], key_of);
  };
  const auto accept = [&](std::size_t i, std::size_t j) {
    const std::uint32_t a = slot_at[i & ring_mask];
    const std::uint32_t b = slot_at[j & ring_mask];
    if (a == b) return kMinHashSlots >= needed;  // the same text: every slot agrees
    return minhash_equal_slots(pool[a].data(), pool[b].data()) >= needed;
  };
  const auto link = [&links](std::size_t band, std::size_t p) { return links.link(band, p); };
  minhash_visit_candidates(n, link, window, enter, accept, visit);
}

MinHashCandidates minhash_window_candidates(std::span<const std::string_view> texts,
                                            std::span<const std::uint32_t> distinct_of,
                                            std::size_t distinct, double jaccard_threshold,
                                            std::size_t window) {
  MinHashCandidates result;
  minhash_window_visit(texts, distinct_of, distinct, jaccard_threshold, window,
                       collect_candidates(result, texts.size()));
  return result;
}

std::vector<std::pair<std::size_t, std::size_t>> MinHashIndex::candidate_pairs(
    std::optional<std::size_t> window) const {
  const MinHashCandidates by_later = candidates_by_later(window);
  // Regroup by earlier position (a counting sort): taking the later
  // positions in ascending order keeps each group ascending too.
  const std::size_t n = size();
  std::vector<std::size_t> start(n + 1, 0);
  for (const std::size_t i : by_later.earlier) ++start[i + 1];
  for (std::size_t p = 0; p < n; ++p) start[p + 1] += start[p];
  std::vector<std::pair<std::size_t, std::size_t>> result(by_later.earlier.size());
  for (std::size_t j = 0; j < n; ++j) {
    for (const std::size_t i : by_later.of(j)) result[start[i]++] = {i, j};
  }
  return result;
}

}  // namespace kf
