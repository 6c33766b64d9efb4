// The embedding similarity of the audit with embeddings: before the analysis,
// every step content of the trace is embedded in one request, and two texts
// are then compared by the cosine of their vectors when both are among those
// embedded, by bag-of-words similarity otherwise.
//
// Embedding similarities are raw cosines in 32-bit arithmetic, neither
// rounded nor clamped (they may be negative or a hair above 1); bag-of-words
// ones are rounded to four decimals and lie in [0, 1].
// Thread-safety: a SimilarityIndex is immutable once built and may be read
// from any thread; the fallback backend of build_enhanced_similarity is the
// locked SharedBowSimilarity, so its result may be shared as well.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/metrics/similarity.h"
#include "core/model/trace.h"
#include "platform/error.h"
#include "semantic/bag_of_words.h"
#include "semantic/llm_client.h"
#include "semantic/llm_config.h"

namespace kf {

// The embedding model when KESTRELFIN_EMBEDDING_MODEL is not set.
inline constexpr std::string_view DEFAULT_EMBEDDING_MODEL = "text-embedding-3-small";

// The similarity-backend text of an analysis on bag-of-words similarity.
inline constexpr std::string_view kBowBackend = "bow";

// The cosine of two vectors in 32-bit arithmetic, widened to a double: 0 when
// they differ in length, are empty or either has a zero norm.
double cosine_similarity(std::span<const float> u, std::span<const float> v);

class SimilarityIndex {
 public:
  // Embeds `texts` with embed_texts (one request) and builds the index; fails
  // with the call's error. The call's warnings come back either way.
  static LlmResult<SimilarityIndex> build(const LlmConfig& config,
                                          std::span<const std::string> texts,
                                          std::string_view model,
                                          const platform::HttpTimeouts& timeouts = kLlmTimeouts);

  // The index of `texts` over `embeddings` (in reply order): text i maps to
  // position i, a repeated text to its last position. A position without a
  // vector (a short reply) is answered by bag-of-words similarity.
  static SimilarityIndex from_embeddings(std::span<const std::string> texts, Embeddings embeddings);

  // The cosine of the two texts' vectors when both are embedded and have a
  // vector; else bow_similarity of the texts.
  double similarity(std::string_view a, std::string_view b) const;
  double operator()(std::string_view a, std::string_view b) const { return similarity(a, b); }

  // One similarity, after which the embeddings, positions and stop words are
  // released.
  double call_once(std::string_view a, std::string_view b) &&;

  const Embeddings& embeddings() const { return embeddings_; }
  std::size_t embedded_texts() const { return positions_.size(); }

 private:
  Embeddings embeddings_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> positions_;
  StopWordSet stop_words_;
};

// What build_enhanced_similarity sets up: the backend for the analysis, its
// similarity-backend text for the run manifest ("bow" or
// "embeddings:{model}") and the warnings for the command to show, in order.
struct EnhancedSimilarity {
  SimilarityFn similarity;
  std::string backend;
  std::vector<std::string> warnings;
};

// The backend of the audit with embeddings. Never fails: without a provider,
// or when embedding fails, it returns a fresh SharedBowSimilarity with "bow"
// and a warning that names the fallback.
EnhancedSimilarity build_enhanced_similarity(const Trace& trace,
                                             const platform::HttpTimeouts& timeouts = kLlmTimeouts);

}  // namespace kf
