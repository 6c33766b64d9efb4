// The cached backend's fast paths (recent-text table, word numbers, the
// first text spread out by word number) against the plain uncached measure.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "semantic/bag_of_words.h"

namespace kf {
namespace {

// splitmix64, so every run tests the same texts.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

std::string random_text(Rng& rng) {
  static const char* const kWords[] = {
      "the",   "Error", "error", "retry",   "through", "before", "deploy", "SERVICE",
      "a",     "i",     "x",     "42",      "7",       "read_file", "foo-bar", "don't",
      "résumé", "Ärger", "é",    "données", "alpha",   "beta",   "gamma",  "beta,",
      "ΟΔΟΣ",  "parser", "parse", "parsers", "\xff",   "",       "cache",  "throughput"};
  std::string text;
  const std::size_t words = rng.below(30);
  for (std::size_t k = 0; k < words; ++k) {
    if (k) text += rng.below(5) == 0 ? "  " : " ";
    text += kWords[rng.below(std::size(kWords))];
  }
  return text;
}

TEST(BowSimilarityBackend, MatchesThePlainMeasureBitForBit) {
  Rng rng{12345};
  std::vector<std::string> texts;
  for (int k = 0; k < 120; ++k) texts.push_back(random_text(rng));
  const StopWordSet stop = stop_word_set();
  BowSimilarity bow;
  // Windows of one text against many (the information-sufficiency pattern),
  // then random pairs, so both the spread first text and its changes are hit.
  for (std::size_t d = 0; d < texts.size(); ++d) {
    for (std::size_t p = d > 20 ? d - 20 : 0; p < d; ++p) {
      ASSERT_EQ(bow.similarity(texts[d], texts[p]), bow_similarity(stop, texts[d], texts[p]))
          << "'" << texts[d] << "' vs '" << texts[p] << "'";
    }
  }
  for (int k = 0; k < 3000; ++k) {
    const std::string& a = texts[rng.below(texts.size())];
    const std::string& b = texts[rng.below(texts.size())];
    ASSERT_EQ(bow.similarity(a, b), bow_similarity(stop, a, b)) << "'" << a << "' vs '" << b << "'";
  }
  // Copies start with the same cache and give the same values.
  BowSimilarity copy = bow;
  BowSimilarity moved = std::move(copy);
  for (int k = 0; k < 300; ++k) {
    const std::string& a = texts[rng.below(texts.size())];
    const std::string& b = texts[rng.below(texts.size())];
    ASSERT_EQ(moved.similarity(a, b), bow_similarity(stop, a, b)) << "'" << a << "' vs '" << b << "'";
  }
}

TEST(BowSimilarityBackend, ABufferRewrittenInPlaceIsReadAgain) {
  // The same address and length with other bytes must not find the old text.
  std::string buffer = "alpha beta";
  const char* address = buffer.data();
  BowSimilarity bow;
  EXPECT_EQ(bow.similarity(buffer, "alpha beta"), 1.0);
  buffer.replace(0, buffer.size(), "gamma zeta");
  ASSERT_EQ(buffer.data(), address);
  EXPECT_EQ(bow.similarity(buffer, "alpha beta"), 0.0);
  EXPECT_EQ(bow.similarity("alpha beta", buffer), 0.0);
  EXPECT_EQ(bow.similarity(buffer, "zeta gamma"), 1.0);
}

TEST(BowSimilarityBackend, LongStopWordsOfACallersSetStillApply) {
  // Pieces longer than every standard stop word skip the set lookup only
  // when the set has no longer word.
  StopWordSet stop = stop_word_set();
  stop.emplace("throughput");
  EXPECT_EQ(word_tokens("throughput cache", stop), std::vector<std::string>{"cache"});
  EXPECT_EQ(word_tokens("throughput through", stop_word_set()),
            std::vector<std::string>{"throughput"});
  EXPECT_TRUE(TermVector::from_text(stop, "Throughput").empty());
}

}  // namespace
}  // namespace kf
