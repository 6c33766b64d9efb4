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
// Thread-safety: a `SimilarityFn` is called only on the analysing thread;
// whether one may be shared between threads is up to its backend.
#pragma once

#include <functional>
#include <string_view>

namespace kf {

using SimilarityFn = std::function<double(std::string_view a, std::string_view b)>;

// The one-shot form of an owning box: computes one similarity, then releases
// the box and the backend it owns.
inline double call_once(SimilarityFn fn, std::string_view a, std::string_view b) {
  return fn(a, b);
}

}  // namespace kf
