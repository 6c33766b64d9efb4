/*
 * Checks that similarity scores come from embedding vectors where they exist and from bag of words
 * everywhere else. The first tests call the cosine and the index directly with hand-made vectors.
 * The fixture tests set environment variables, let an HTTP stub play the embeddings endpoint and
 * build the whole similarity from a trace, then look at its warnings, its backend name and its
 * scores. The environment has to be set before the build call, because provider, key, address and
 * model are taken from it there. A failed build still gives a usable result: one that scores by
 * bag of words and carries a warning.
 */
#include "semantic/embedding_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "support/http_stub.h"
#include "support/scoped_env.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::trace_of_texts;

using test::HttpStub;
using test::StubReply;

// The cosine computed independently, in the same 32-bit arithmetic.
double reference_cosine(const std::vector<float>& u, const std::vector<float>& v) {
  // The sums stay in float because the tests compare with EXPECT_EQ, which is exact for doubles;
  // summing in double would round differently and break equality.
  float dot = 0, nu = 0, nv = 0;
  for (std::size_t k = 0; k < u.size(); ++k) {
    dot += u[k] * v[k];
    nu += u[k] * u[k];
    nv += v[k] * v[k];
  }
  // The division is also done in float and only its result is widened. A zero vector would divide
  // by zero here, so the zero cases below state 0.0 outright.
  return static_cast<double>(dot / (std::sqrt(nu) * std::sqrt(nv)));
}

TEST(CosineSimilarity, RawCosineAndItsZeroCases) {
  struct Case {
    const char* name;
    std::vector<float> u, v;
    double expected;
  } cases[] = {
      {"same direction", {1, 2, 3}, {2, 4, 6}, reference_cosine({1, 2, 3}, {2, 4, 6})},
      {"opposite is negative, not clamped", {1, -1}, {-1, 1}, reference_cosine({1, -1}, {-1, 1})},
      {"orthogonal", {1, 0}, {0, 5}, 0.0},
      {"general",
       {0.3f, -0.2f, 0.9f},
       {0.1f, 0.4f, 0.8f},
       reference_cosine({0.3f, -0.2f, 0.9f}, {0.1f, 0.4f, 0.8f})},
      {"unequal lengths", {1, 2}, {1, 2, 3}, 0.0},
      {"both empty", {}, {}, 0.0},
      {"zero vector", {0, 0}, {1, 1}, 0.0},
  };
  // Unequal lengths, empty input and a zero vector must give exactly 0.0, not NaN, which would
  // compare unequal to everything.
  for (const auto& c : cases) EXPECT_EQ(cosine_similarity(c.u, c.v), c.expected) << c.name;
  // Checks the sign without the reference function, so an error shared by both computations could
  // not hide a clamp at zero.
  EXPECT_LT(cosine_similarity(std::vector<float>{1, -1}, std::vector<float>{-1, 1}), -0.99);
}

TEST(SimilarityIndex, LooksUpExactTextsAndFallsBackToBagOfWords) {
  const std::vector<std::string> texts{"alpha beta", "gamma delta", "alpha beta", "lonely text",
                                       "short vector"};
  // Four vectors for five texts: "short vector" has none. The last one is
  // shorter than the others.
  const Embeddings vectors{{1, 0, 0}, {0.5f, 0.5f, 0.1f}, {0.2f, 0.9f, -0.3f}, {1, 1}};
  // Texts and vectors are paired by position. "alpha beta" stands at 0 and 2 and the later one
  // wins, so it scores with {0.2, 0.9, -0.3}. "short vector" at position 4 is past the last vector
  // and stays unembedded.
  const auto index = SimilarityIndex::from_embeddings(texts, vectors);
  const auto stop = stop_word_set();
  EXPECT_EQ(index.embedded_texts(), 4u);

  struct Case {
    const char* name;
    std::string a, b;
    double expected;
  } cases[] = {
      {"a repeated text takes its last position", "alpha beta", "gamma delta",
       reference_cosine(vectors[2], vectors[1])},
      {"a text with itself", "gamma delta", "gamma delta",
       reference_cosine(vectors[1], vectors[1])},
      {"unequal vector lengths give 0", "lonely text", "gamma delta", 0.0},
      {"a position without a vector", "short vector", "alpha beta",
       bow_similarity(stop, "short vector", "alpha beta")},
      {"one character off", "alpha beta ", "alpha beta", 1.0},
      {"not embedded at all", "alpha gamma", "alpha beta", 0.5},
  };
  // The trailing blank in "alpha beta " makes it miss the exact lookup, yet bag of words sees the
  // same two words and gives 1.0. One shared word out of two on each side gives 0.5.
  for (const auto& c : cases) EXPECT_EQ(index.similarity(c.a, c.b), c.expected) << c.name;

  // Without any text the index answers everything by bag of words.
  const auto empty = SimilarityIndex::from_embeddings({}, vectors);
  EXPECT_EQ(empty.similarity("alpha beta", "alpha gamma"), 0.5);

  // call_once is called on an rvalue, so it gets an index of its own and the one used above is
  // left alone.
  auto once = SimilarityIndex::from_embeddings(texts, vectors);
  EXPECT_EQ(std::move(once).call_once("alpha beta", "gamma delta"),
            reference_cosine(vectors[2], vectors[1]));
}

class EnhancedSimilarityTest : public ::testing::Test {
 protected:
  EnhancedSimilarityTest() : env_(test::llm_env_names()) {}

  // Selects a provider and sends its requests to the stub. Call it before building, and override
  // single variables only after it, since it sets all three.
  void use_stub(const std::string& provider = "openai") {
    env_.set("KESTRELFIN_LLM_PROVIDER", provider);
    env_.set("KESTRELFIN_LLM_API_KEY", "sk-x");
    env_.set("KESTRELFIN_LLM_BASE_URL", stub_.base_url());
  }

  // Members are destroyed in reverse order, so the stub goes first and the environment object
  // outlives it.
  test::ScopedEnv env_;
  HttpStub stub_;
};

TEST_F(EnhancedSimilarityTest, EmbedsTheWholeTraceInOneRequest) {
  use_stub();
  // One vector for each step, repeated and empty texts included; leaving either out would shift
  // the later vectors onto the wrong texts.
  stub_.set_reply("/embeddings",
                  {200, R"({"data":[{"embedding":[0.1,0.2,0.3]},{"embedding":[0.3,-0.1,0.5]},)"
                        R"({"embedding":[0.9,0.1,0.0]},{"embedding":[0,0,1]}]})"});
  const auto trace = trace_of_texts({"read the file", "write the file", "read the file", ""});
  auto result = build_enhanced_similarity(trace);
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_EQ(result.backend, "embeddings:text-embedding-3-small");

  const auto requests = stub_.requests();
  // Stops the test before requests[0] is read from an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"input":["read the file","write the file","read the file",""],)"
                              R"("model":"text-embedding-3-small","encoding_format":"float"})");

  // The text occurs at positions 0 and 2, so the third vector of the reply is expected, not the
  // first.
  EXPECT_EQ(result.similarity("read the file", "write the file"),
            reference_cosine({0.9f, 0.1f, 0.0f}, {0.3f, -0.1f, 0.5f}));
  EXPECT_EQ(result.similarity("write the file", ""),
            reference_cosine({0.3f, -0.1f, 0.5f}, {0, 0, 1}));
  // A text that is no step content goes to bag of words.
  EXPECT_EQ(result.similarity("read the file", "read the file now"),
            bow_similarity(stop_word_set(), "read the file", "read the file now"));
}

TEST_F(EnhancedSimilarityTest, EmbeddingModelFromTheEnvironmentEvenWhenEmpty) {
  use_stub();
  stub_.set_reply("/embeddings", {200, R"({"data":[{"embedding":[1]}]})"});
  // A model variable set to "" is used as it is and does not bring back the default, so the
  // backend becomes "embeddings:" with nothing after it.
  for (const std::string model : {"my-embedder", ""}) {
    env_.set("KESTRELFIN_EMBEDDING_MODEL", model);
    auto result = build_enhanced_similarity(trace_of_texts({"x"}));
    EXPECT_EQ(result.backend, "embeddings:" + model);
    // The stub keeps the requests of both rounds, so the last one belongs to the current model.
    EXPECT_NE(stub_.requests().back().body.find(R"("model":")" + model + R"(")"), std::string::npos)
        << model;
  }
}

TEST_F(EnhancedSimilarityTest, NoProviderWarnsOnceAndUsesBagOfWords) {
  auto result = build_enhanced_similarity(trace_of_texts({"alpha beta"}));
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{
                "Warning: --enhanced found no LLM credentials (OPENAI_API_KEY / "
                "ANTHROPIC_API_KEY / KESTRELFIN_LLM_*). Falling back to BoW similarity."}));
  EXPECT_EQ(result.backend, "bow");
  EXPECT_EQ(result.similarity("alpha beta", "alpha gamma"), 0.5);
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(EnhancedSimilarityTest, FailuresWarnWithTheOutermostMessageAndUseBagOfWords) {
  // The inner stub is gone at the end of the block, which leaves an address where nothing listens
  // any more.
  std::string closed_url;
  {
    HttpStub gone;
    closed_url = gone.base_url();
  }
  // The reply would come after 3000 ms, far beyond the 300 and 500 ms allowed below, so the
  // request ends by time-out.
  StubReply slow{200, R"({"data":[]})"};
  slow.delay = std::chrono::milliseconds(3000);
  struct Case {
    const char* name;
    std::string provider;
    StubReply reply;
    bool closed_port;
    std::string cause;
  } cases[] = {
      {"anthropic",
       "anthropic",
       {200, "{}"},
       false,
       "Anthropic does not expose an embeddings API; fall back to BoW similarity"},
      {"unauthorized",
       "openai",
       {401, " nope "},
       false,
       "embeddings API error 401 Unauthorized: nope"},
      {"malformed body",
       "openai",
       {200, R"({"data":[{"embedding":[1,}]})"},
       false,
       "failed to parse embeddings response"},
      {"closed port",
       "openai",
       {200, "{}"},
       true,
       "embeddings request to " + closed_url + "/embeddings failed"},
      {"time-out", "openai", slow, false,
       "embeddings request to " + stub_.base_url() + "/embeddings failed"},
  };
  for (const auto& c : cases) {
    use_stub(c.provider);
    // Must follow use_stub, which has just put the live stub's address into the same variable.
    if (c.closed_port) env_.set("KESTRELFIN_LLM_BASE_URL", closed_url);
    stub_.set_reply("/embeddings", c.reply);
    auto result = build_enhanced_similarity(
        trace_of_texts({"alpha beta", "alpha gamma"}),
        platform::HttpTimeouts{std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
    // The whole list is compared, so each failure gives exactly one warning. The 401 body " nope "
    // appears in it without its blanks.
    EXPECT_EQ(result.warnings,
              (std::vector<std::string>{"Warning: embeddings backend failed (" + c.cause +
                                        "); falling back to BoW similarity"}))
        << c.name;
    EXPECT_EQ(result.backend, "bow") << c.name;
    EXPECT_EQ(result.similarity("alpha beta", "alpha gamma"), 0.5) << c.name;
  }
}

TEST_F(EnhancedSimilarityTest, PlainHttpWarningComesBeforeTheFallback) {
  use_stub();
  // A documentation address: nothing answers, the short time-outs end it.
  env_.set("KESTRELFIN_LLM_BASE_URL", "http://192.0.2.1:9/v1");
  auto result = build_enhanced_similarity(
      trace_of_texts({"alpha beta"}),
      platform::HttpTimeouts{std::chrono::milliseconds(200), std::chrono::milliseconds(300)});
  // The order counts: the notice about plain HTTP comes first, then the failure of the request.
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{
                "Warning: LLM base URL http://192.0.2.1:9/v1 is not HTTPS; the API key is sent "
                "in the clear",
                "Warning: embeddings backend failed (embeddings request to "
                "http://192.0.2.1:9/v1/embeddings failed); falling back to BoW similarity"}));
  EXPECT_EQ(result.backend, "bow");
}

}  // namespace
}  // namespace kf
