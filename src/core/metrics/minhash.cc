#include "core/metrics/minhash.h"

#include <algorithm>
#include <limits>

#include "core/metrics/fast_text.h"
#include "core/metrics/case_map.h"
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

// FNV-1a of the band's four slots, each written as 8 bytes, least
// significant first.
std::uint64_t band_key(const MinHashSignature& sig, std::size_t band) {
  std::uint64_t h = kFnvOffsetBasis;
  for (std::size_t r = 0; r < kMinHashRows; ++r) {
    const std::uint64_t v = sig[band * kMinHashRows + r];
    for (int byte = 0; byte < 8; ++byte) {
      h ^= (v >> (8 * byte)) & 0xFF;
      h *= kFnvPrime;
    }
  }
  return h;
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) { return fnv1a_continue(kFnvOffsetBasis, bytes); }

std::vector<std::uint64_t> hash_word_pairs(const std::vector<std::string_view>& words) {
  std::vector<std::uint64_t> hashes;
  if (words.size() == 1) {
    hashes.push_back(fnv1a_64(words[0]));
    return hashes;
  }
  if (words.size() < 2) return hashes;
  hashes.reserve(words.size() - 1);
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    std::uint64_t h = fnv1a_continue(kFnvOffsetBasis, words[k]);
    h = fnv1a_continue(h, " ");
    hashes.push_back(fnv1a_continue(h, words[k + 1]));
  }
  return hashes;
}

std::vector<std::uint64_t> minhash_shingles(std::string_view text) {
  const std::string lowered = text::lower_case(text);
  return hash_word_pairs(fast_split_words(lowered));
}

MinHashSignature minhash_signature(const std::vector<std::uint64_t>& shingles) {
  MinHashSignature sig;
  sig.fill(std::numeric_limits<std::uint64_t>::max());
  // A repeated shingle cannot lower a minimum again.
  std::vector<std::uint64_t> distinct = shingles;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (const std::uint64_t x : distinct) {
    for (std::size_t i = 0; i < kMinHashSlots; ++i) {
      sig[i] = std::min(sig[i], kSlotHashes.a[i] * x + kSlotHashes.b[i]);
    }
  }
  return sig;
}

MinHashIndex::MinHashIndex(double jaccard_threshold) : jaccard_threshold_(jaccard_threshold) {}

void MinHashIndex::reserve(std::size_t texts) {
  signatures_.reserve(texts);
  band_keys_.reserve(texts * kMinHashBands);
}

std::size_t MinHashIndex::insert(std::string_view text) {
  return insert_signature(minhash_signature(minhash_shingles(text)));
}

std::size_t MinHashIndex::insert_signature(const MinHashSignature& signature) {
  const std::size_t position = signatures_.size();
  signatures_.push_back(signature);
  const MinHashSignature& sig = signatures_.back();
  for (std::size_t band = 0; band < kMinHashBands; ++band)
    band_keys_.push_back(band_key(sig, band));
  return position;
}

std::size_t MinHashIndex::insert_same_as(std::size_t earlier) {
  const std::size_t position = signatures_.size();
  signatures_.push_back(signatures_[earlier]);
  for (std::size_t band = 0; band < kMinHashBands; ++band)
    band_keys_.push_back(band_keys_[earlier * kMinHashBands + band]);
  return position;
}

double MinHashIndex::estimate(std::size_t i, std::size_t j) const {
  const MinHashSignature& a = signatures_[i];
  const MinHashSignature& b = signatures_[j];
  std::size_t equal = 0;
  for (std::size_t s = 0; s < kMinHashSlots; ++s) equal += a[s] == b[s] ? 1 : 0;
  return static_cast<double>(equal) / static_cast<double>(kMinHashSlots);
}

std::vector<std::pair<std::size_t, std::size_t>> MinHashIndex::candidate_pairs(
    std::optional<std::size_t> window) const {
  std::vector<std::pair<std::size_t, std::size_t>> result;
  const std::size_t n = size();
  if (n < 2) return result;

  const auto key = [this](std::size_t position, std::size_t band) {
    return band_keys_[position * kMinHashBands + band];
  };
  // Two texts met in an earlier band were already judged there: they shared
  // that band's bucket exactly when their keys for it are equal. Testing the
  // keys replaces a set of considered pairs and gives the same answer.
  const auto met_before = [&key](std::size_t i, std::size_t j, std::size_t band) {
    for (std::size_t earlier = 0; earlier < band; ++earlier) {
      if (key(i, earlier) == key(j, earlier)) return true;
    }
    return false;
  };

  // Buckets of one band: the positions sorted by (key, position), so each
  // bucket is a run of equal keys in ascending position order.
  std::vector<std::pair<std::uint64_t, std::size_t>> buckets(n);
  for (std::size_t band = 0; band < kMinHashBands; ++band) {
    for (std::size_t p = 0; p < n; ++p) buckets[p] = {key(p, band), p};
    std::sort(buckets.begin(), buckets.end());
    for (std::size_t first = 0; first < n;) {
      std::size_t last = first + 1;
      while (last < n && buckets[last].first == buckets[first].first) ++last;
      for (std::size_t jj = first + 1; jj < last; ++jj) {
        const std::size_t j = buckets[jj].second;
        for (std::size_t ii = jj; ii-- > first;) {
          const std::size_t i = buckets[ii].second;
          if (window && j - i > *window) break;
          if (met_before(i, j, band)) continue;
          if (estimate(i, j) >= jaccard_threshold_) result.emplace_back(i, j);
        }
      }
      first = last;
    }
  }
  std::sort(result.begin(), result.end());
  return result;
}

}  // namespace kf
