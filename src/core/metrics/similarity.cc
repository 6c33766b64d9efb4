#include "core/metrics/similarity.h"

namespace kf {

bool forget_when_full(IndexedSimilarity* backend) {
  if (backend == nullptr || backend->held_texts() < kHeldTextBound) return false;
  backend->forget_texts();
  return true;
}

IndexedSimilarity* indexed_similarity(const SimilarityFn& fn) {
  if (const auto* lent = fn.target<BorrowedIndexedSimilarity>()) return &lent->backend();
  if (const auto* owned = fn.target<OwnedIndexedSimilarity>()) return &owned->backend();
  return nullptr;
}

}  // namespace kf
