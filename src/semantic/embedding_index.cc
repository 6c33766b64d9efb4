/*
 * Turns the step texts of a trace into a similarity function, using embedding vectors where it can
 * and word overlap when no provider is configured or the embedding call fails. Control runs from
 * the environment configuration through one embedding call to an index that links each text to a
 * vector position. Lookup is by exact text, so a string that was not a step content is compared by
 * its words.
 */
#include "semantic/embedding_index.h"

#include <cmath>
#include <memory>
#include <utility>

#include "core/text/unicode.h"
#include "platform/env.h"

namespace kf {

// For u = (3, 4) and v = (4, 3) the dot product is 24 and both squared norms are 25, giving 24 /
// (5 * 5) = 0.96.
double cosine_similarity(std::span<const float> u, std::span<const float> v) {
  if (u.size() != v.size() || u.empty()) return 0.0;
  float dot = 0.0f;
  float nu = 0.0f;
  float nv = 0.0f;
  for (std::size_t k = 0; k < u.size(); ++k) {
    dot += u[k] * v[k];
    nu += u[k] * u[k];
    nv += v[k] * v[k];
  }
  if (nu == 0.0f || nv == 0.0f) return 0.0;
  // Rooting before multiplying keeps the range: two squared norms of 1e20 would overflow a float
  // as a product, while their roots multiply to 1e20.
  return static_cast<double>(dot / (std::sqrt(nu) * std::sqrt(nv)));
}

LlmResult<SimilarityIndex> SimilarityIndex::build(const LlmConfig& config,
                                                  std::span<const std::string> texts,
                                                  std::string_view model,
                                                  const platform::HttpTimeouts& timeouts) {
  auto vectors = embed_texts(config, texts, model, timeouts);
  if (!vectors) return {fail(std::move(vectors.error())), std::move(vectors.warnings)};
  return {from_embeddings(texts, std::move(*vectors)), std::move(vectors.warnings)};
}

SimilarityIndex SimilarityIndex::from_embeddings(std::span<const std::string> texts,
                                                 Embeddings embeddings) {
  SimilarityIndex index;
  index.embeddings_ = std::move(embeddings);
  index.positions_.reserve(texts.size());
  // Texts "a", "b", "a" leave "a" at 2 and "b" at 1. If only two vectors came back, 2 is out of
  // range and similarity compares "a" by words.
  for (std::size_t i = 0; i < texts.size(); ++i)
    index.positions_.insert_or_assign(texts[i], static_cast<std::uint32_t>(i));
  index.stop_words_ = stop_word_set();
  return index;
}

double SimilarityIndex::similarity(std::string_view a, std::string_view b) const {
  if (positions_.empty()) return bow_similarity(stop_words_, a, b);
  auto ia = positions_.find(a);
  auto ib = positions_.find(b);
  if (ia == positions_.end() || ib == positions_.end() || ia->second >= embeddings_.size() ||
      ib->second >= embeddings_.size()) {
    return bow_similarity(stop_words_, a, b);
  }
  return cosine_similarity(embeddings_[ia->second], embeddings_[ib->second]);
}

double SimilarityIndex::call_once(std::string_view a, std::string_view b) && {
  // Must run before the move below, which takes away the members it reads.
  const double result = similarity(a, b);
  SimilarityIndex released = std::move(*this);
  return result;
}

EnhancedSimilarity build_enhanced_similarity(const Trace& trace,
                                             const platform::HttpTimeouts& timeouts) {
  std::vector<std::string> texts;
  texts.reserve(trace.steps.size());
  for (const auto& step : trace.steps) texts.push_back(step.content);

  auto config = LlmConfig::from_env();
  const std::optional<std::string> problem = llm_env_problem();
  if (!config) {
    return {SharedBowSimilarity::new_boxed(),
            std::string(kBowBackend),
            {problem ? "Warning: --enhanced: " + *problem + ". Falling back to BoW similarity."
                     : "Warning: --enhanced found no LLM credentials (OPENAI_API_KEY / "
                       "ANTHROPIC_API_KEY / KESTRELFIN_LLM_*). Falling back to BoW similarity."}};
  }

  std::string model(DEFAULT_EMBEDDING_MODEL);
  // A name that is not valid UTF-8 leaves the default in place, as the name goes into the JSON
  // request and the backend text.
  if (auto set = platform::get_env("KESTRELFIN_EMBEDDING_MODEL"); set && text::is_valid_utf8(*set))
    model = std::move(*set);

  auto index = SimilarityIndex::build(*config, texts, model, timeouts);
  // Taken before the outcome is tested, so both returns below carry the call's warnings.
  std::vector<std::string> warnings = std::move(index.warnings);
  if (problem) warnings.insert(warnings.begin(), "Warning: " + *problem + "; it is ignored.");
  if (!index) {
    warnings.push_back("Warning: embeddings backend failed (" + index.error().message() +
                       "); falling back to BoW similarity");
    return {SharedBowSimilarity::new_boxed(), std::string(kBowBackend), std::move(warnings)};
  }
  // Copies of the lambda share this one index instead of duplicating the vectors.
  auto shared = std::make_shared<const SimilarityIndex>(std::move(*index));
  SimilarityFn fn = [shared](std::string_view a, std::string_view b) {
    return shared->similarity(a, b);
  };
  return {std::move(fn), "embeddings:" + model, std::move(warnings)};
}

}  // namespace kf
