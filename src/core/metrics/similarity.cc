/*
 * Keeps a scan's text handles in step with the backend that issued them, and finds that backend
 * behind a similarity function.
 */
#include "core/metrics/similarity.h"

namespace kf {

bool forget_when_full(IndexedSimilarity* backend) {
  if (backend == nullptr || backend->held_texts() < kHeldTextBound) return false;
  backend->forget_texts();
  return true;
}

TextHandles::TextHandles(IndexedSimilarity& backend, std::span<const std::string_view> texts)
    : backend_(backend), texts_(texts), handles_(texts.size(), kNone) {}

IndexedSimilarity::Handle TextHandles::hand_over(std::size_t p) {
  handles_[p] = backend_.index_text(texts_[p]);
  handed_over_.push_back(static_cast<std::uint32_t>(p));
  return handles_[p];
}

void TextHandles::bound() {
  if (!forget_when_full(&backend_)) return;
  // Resetting just the recorded positions avoids a sweep over all texts; a stale handle left here
  // would be passed to a backend that has forgotten it.
  for (const std::uint32_t p : handed_over_) handles_[p] = kNone;
  handed_over_.clear();
}

IndexedSimilarity* indexed_similarity(const SimilarityFn& fn) {
  // target matches the exact stored type, hence one test per wrapper.
  if (const auto* lent = fn.target<BorrowedIndexedSimilarity>()) return &lent->backend();
  if (const auto* owned = fn.target<OwnedIndexedSimilarity>()) return &owned->backend();
  return nullptr;
}

}  // namespace kf
