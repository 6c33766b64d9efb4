// The similarity service through which the metrics compare two texts.
//
// A `SimilarityFn` takes two texts (a, b) and returns a double, nominally in
// [0, 1]. The metrics rely on nothing more: not on symmetry, not on caching,
// not on a range (they clamp where they need one), and every call returns a
// number (a NaN is possible with some backends and each metric says how it
// treats one). Implementations live in the semantic layer (bag of words,
// embeddings); core only owns this type.
//
// Ownership: a `SimilarityFn` is an owning box. Constructed from a backend
// object it owns a copy of it and releases it when destroyed, so
// `analyze_trace_with_backend(trace, SimilarityFn(BowSimilarity()), ...)`
// hands a backend over. To lend a backend instead, wrap a reference
// (`std::ref(backend)`, or a lambda that captures it by reference); the
// backend must then outlive every call. Metrics take `const SimilarityFn&`
// and never store it.
//
// A backend may also offer `IndexedSimilarity`, where a text is handed over
// once and then compared by handle. A metric that compares the same texts
// many times uses it when its `SimilarityFn` lends such a backend (see
// `indexed_similarity`) and the plain call otherwise; both give the same
// values.
//
// Thread-safety: a `SimilarityFn` is called only on the analysing thread;
// whether one may be shared between threads is up to its backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>
#include <utility>

namespace kf {

using SimilarityFn = std::function<double(std::string_view a, std::string_view b)>;

// The one-shot form of an owning box: computes one similarity, then releases
// the box and the backend it owns.
inline double call_once(SimilarityFn fn, std::string_view a, std::string_view b) {
  return fn(a, b);
}

// A backend that can also compare texts by handle: `index_text` takes a text
// once and `similarity_of` compares two handed-over texts without looking
// either up again. similarity_of(index_text(a), index_text(b)) equals
// similarity(a, b), bit for bit, and every call of either form counts as one
// similarity computation.
class IndexedSimilarity {
 public:
  using Handle = std::uint32_t;

  // The plain similarity of two texts.
  virtual double similarity(std::string_view a, std::string_view b) = 0;
  // A handle to `text`, valid as long as the backend keeps its texts (its
  // lifetime, unless it is released or made to forget them).
  virtual Handle index_text(std::string_view text) = 0;
  // The similarity of the texts behind two handles of this backend.
  virtual double similarity_of(Handle a, Handle b) = 0;
  // True only when similarity_of(a, b) is certainly below `bound`, by a test
  // cheaper than the comparison, so that a caller who needs only the
  // similarities from `bound` on may skip it; false says nothing. The
  // default has no such test.
  virtual bool similarity_below(Handle a, Handle b, double bound) {
    (void)a;
    (void)b;
    (void)bound;
    return false;
  }
  // The number of texts the backend holds for lookup by their bytes.
  virtual std::size_t held_texts() const = 0;
  // Drops every text held, so that a long scan keeps no more than its window
  // needs: held_texts() is 0 after it, the handles given before become
  // invalid (none is given again), and a text passed again is taken anew,
  // with the same similarities.
  virtual void forget_texts() = 0;
  // A new backend of the same kind holding no texts, which gives the same
  // values as this one: stages on another thread compare on it while this
  // one serves its own thread. None (the default) when the backend cannot be
  // had twice.
  virtual std::shared_ptr<IndexedSimilarity> fresh_backend() const { return nullptr; }

 protected:
  IndexedSimilarity() = default;
  IndexedSimilarity(const IndexedSimilarity&) = default;
  IndexedSimilarity& operator=(const IndexedSimilarity&) = default;
  ~IndexedSimilarity() = default;
};

// A `SimilarityFn` target that lends an IndexedSimilarity backend, which must
// outlive it. The plain call forwards to the backend; `indexed_similarity`
// finds the backend behind it.
class BorrowedIndexedSimilarity {
 public:
  explicit BorrowedIndexedSimilarity(IndexedSimilarity& backend) : backend_(&backend) {}
  double operator()(std::string_view a, std::string_view b) const {
    return backend_->similarity(a, b);
  }
  // Only computes: the borrowed backend is not released.
  double call_once(std::string_view a, std::string_view b) const { return (*this)(a, b); }
  IndexedSimilarity& backend() const { return *backend_; }

 private:
  IndexedSimilarity* backend_;
};

// A `SimilarityFn` target that owns an IndexedSimilarity backend; copies of
// it share the one backend, which goes with the last of them.
class OwnedIndexedSimilarity {
 public:
  explicit OwnedIndexedSimilarity(std::shared_ptr<IndexedSimilarity> backend)
      : backend_(std::move(backend)) {}
  double operator()(std::string_view a, std::string_view b) const {
    return backend_->similarity(a, b);
  }
  IndexedSimilarity& backend() const { return *backend_; }

 private:
  std::shared_ptr<IndexedSimilarity> backend_;
};

// The most texts a long scan lets a backend hold: the metrics compare each
// step with a window of earlier ones, so older texts serve only the rare
// repeat from far back, which is then taken anew.
inline constexpr std::size_t kHeldTextBound = 4096;

// Has `backend` forget its texts when it holds kHeldTextBound of them or more,
// and returns true when it did (the caller's handles are then invalid).
// Nothing for a null backend.
bool forget_when_full(IndexedSimilarity* backend);

// Handles of a scan's texts on one backend, by the texts' positions: a text
// is handed over on its first comparison, and once the backend holds
// kHeldTextBound texts, bound() has it forget them all, so that the texts
// compared later are handed over again. Two scans of the same texts on the
// same thread share one, so each text is handed over once for both.
// The texts and the backend must outlive it.
class TextHandles {
 public:
  TextHandles(IndexedSimilarity& backend, std::span<const std::string_view> texts);

  IndexedSimilarity& backend() const { return backend_; }
  // The handle of the text at `p`, handed over now unless it is held.
  IndexedSimilarity::Handle of(std::size_t p) {
    return handles_[p] != kNone ? handles_[p] : hand_over(p);
  }
  // similarity_of and similarity_below of the texts at two positions.
  double similarity(std::size_t a, std::size_t b) {
    const IndexedSimilarity::Handle ha = of(a);
    return backend_.similarity_of(ha, of(b));
  }
  bool similarity_below(std::size_t a, std::size_t b, double bound) {
    const IndexedSimilarity::Handle ha = of(a);
    return backend_.similarity_below(ha, of(b), bound);
  }
  // forget_when_full; the handles given before are then dropped.
  void bound();

 private:
  static constexpr IndexedSimilarity::Handle kNone = ~IndexedSimilarity::Handle{0};
  IndexedSimilarity::Handle hand_over(std::size_t p);
  IndexedSimilarity& backend_;
  std::span<const std::string_view> texts_;
  std::vector<IndexedSimilarity::Handle> handles_;  // kNone where none is held
  std::vector<std::uint32_t> handed_over_;          // the positions whose handle is held
};

// The backend behind `fn` when `fn` holds a BorrowedIndexedSimilarity or an
// OwnedIndexedSimilarity, else nullptr (any other callable, a wrapper around
// one included, is only reachable through the plain call).
IndexedSimilarity* indexed_similarity(const SimilarityFn& fn);

}  // namespace kf
