#include "core/metrics/similarity.h"

namespace kf {

IndexedSimilarity* indexed_similarity(const SimilarityFn& fn) {
  if (const auto* lent = fn.target<BorrowedIndexedSimilarity>()) return &lent->backend();
  if (const auto* owned = fn.target<OwnedIndexedSimilarity>()) return &owned->backend();
  return nullptr;
}

}  // namespace kf
