#include "semantic/bag_of_words.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kf {
namespace {

struct SimilarityCase {
  const char* name;
  std::string a, b;
  double expected;
};

// Shared by every backend: all must give the same value for the same pair.
const std::vector<SimilarityCase>& similarity_cases() {
  static const std::vector<SimilarityCase> cases = {
      {"two empty texts", "", "", 0.0},
      {"empty against words", "", "deploy the service", 0.0},
      {"only stop words, itself", "the and of", "the and of", 0.0},
      {"only one-letter words and punctuation", "a + b", "a + b", 0.0},
      {"identical", "Deploy the service", "Deploy the service", 1.0},
      {"case differs", "DEPLOY Service", "deploy service", 1.0},
      {"word order differs", "alpha beta", "beta alpha", 1.0},
      {"repetition differs", "error error error", "error", 1.0},
      {"stop words differ", "the cat", "a cat", 1.0},
      {"half shared", "alpha beta", "alpha gamma", 0.5},
      {"rounded to four decimals", "alpha beta gamma", "alpha", 0.5774},
      {"unicode case mapping", "ÄRGER im Büro", "ärger im büro", 1.0},
      {"punctuation separates words", "read_file: foo-bar!", "foo bar read_file", 1.0},
      {"disjoint", "compile the parser", "deploy a service", 0.0},
  };
  return cases;
}

TEST(StopWords, SeventyOneWordsIncludingOneLetterOnes) {
  const StopWordSet set = stop_word_set();
  EXPECT_EQ(set.size(), 71u);
  for (const char* w : {"a", "i", "the", "through", "before", "she"})
    EXPECT_TRUE(set.contains(w)) << w;
  EXPECT_FALSE(set.contains("The"));
  EXPECT_EQ(kStopWords[0], "a");
  EXPECT_EQ(kStopWords[kStopWordCount - 1], "before");
}

TEST(WordTokens, WordCharactersLengthAndStopWords) {
  const StopWordSet stop = stop_word_set();
  const struct {
    const char* name;
    std::string lowered;
    std::vector<std::string> expected;
  } cases[] = {
      {"underscore joins", "read_file", {"read_file"}},
      {"hyphen splits", "foo-bar", {"foo", "bar"}},
      {"apostrophe splits, one letter dropped", "don't", {"don"}},
      {"dots split", "rev2.0.1", {"rev2"}},
      {"numbers of two digits or more", "42 7", {"42"}},
      {"single non-ascii letter is two bytes", "é x", {"é"}},
      {"other numbers are word characters", "x² ½ ٣٤", {"x²", "½", "٣٤"}},
      {"stop words and duplicates", "the cat and the cat", {"cat", "cat"}},
      {"only separators", " .,;-/ ", {}},
      {"invalid bytes separate",
       "ab\xFF"
       "cd",
       {"ab", "cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(word_tokens(c.lowered, stop), c.expected) << c.name;
}

TEST(TermVector, FirstOccurrenceOrderAndRelativeFrequencies) {
  const TermVector v = TermVector::from_text(stop_word_set(), "Zeta alpha ZETA the beta");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.word(0), "zeta");
  EXPECT_EQ(v.word(1), "alpha");
  EXPECT_EQ(v.word(2), "beta");
  EXPECT_DOUBLE_EQ(v.frequency_at(0), 0.5);
  EXPECT_DOUBLE_EQ(v.frequency_at(2), 0.25);
  EXPECT_DOUBLE_EQ(v.frequency("zeta"), 0.5);
  EXPECT_DOUBLE_EQ(v.frequency("alpha"), 0.25);
  EXPECT_DOUBLE_EQ(v.frequency("missing"), 0.0);

  const std::vector<std::string> words = {"x", "y", "x"};
  const TermVector w = term_frequencies(words);
  EXPECT_DOUBLE_EQ(w.frequency("x"), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(w.frequency("y"), 1.0 / 3.0);
  EXPECT_TRUE(term_frequencies({}).empty());
  EXPECT_TRUE(TermVector::from_text(stop_word_set(), "the of").empty());
}

TEST(TermVector, CosineIsUnroundedAndCapped) {
  const StopWordSet stop = stop_word_set();
  const auto v = [&stop](std::string_view t) { return TermVector::from_text(stop, t); };
  EXPECT_DOUBLE_EQ(TermVector::cosine(v("alpha beta gamma"), v("alpha")), 1.0 / std::sqrt(3.0));
  const double self = TermVector::cosine(v("x1 y1 z1 x1"), v("x1 y1 z1 x1"));
  EXPECT_DOUBLE_EQ(self, 1.0);
  EXPECT_LE(self, 1.0);
  EXPECT_EQ(TermVector::cosine(v(""), v("alpha")), 0.0);
  EXPECT_EQ(TermVector::cosine(v("alpha"), v("")), 0.0);
}

// Reports are re-scored on verification, so the cosine must have the same
// bits every time: the dot product summed over the first text's words in
// first-occurrence order, each squared norm over its own words in that order.
TEST(TermVector, CosineSumsInFirstOccurrenceOrder) {
  const auto counted = [](const std::vector<std::pair<std::string, int>>& counts) {
    std::string text;
    int total = 0;
    for (const auto& [w, n] : counts) total += n;
    // Interleave occurrences so the first occurrences keep the listed order.
    for (int round = 0; round < 12; ++round) {
      for (const auto& [w, n] : counts) {
        if (round < n) text += w + " ";
      }
    }
    return std::make_pair(text, total);
  };
  // Counts chosen so that summing in another order changes the last bit.
  const std::vector<std::pair<std::string, int>> a_counts = {
      {"zeta", 7},   {"alpha", 4}, {"mu", 1},  {"beta", 12}, {"omega", 5},
      {"kappa", 12}, {"rho", 7},   {"tau", 4}, {"delta", 2}};
  const std::vector<std::pair<std::string, int>> b_counts = {
      {"zeta", 5},  {"alpha", 7}, {"mu", 5},  {"beta", 4}, {"omega", 9},
      {"kappa", 8}, {"rho", 3},   {"tau", 5}, {"nu", 6}};
  const auto [a_text, a_total] = counted(a_counts);
  const auto [b_text, b_total] = counted(b_counts);

  double dot = 0.0, na = 0.0, nb = 0.0;
  for (const auto& [w, n] : a_counts) {
    const double fa = static_cast<double>(n) / a_total;
    na += fa * fa;
    for (const auto& [v, m] : b_counts) {
      if (v == w) dot += fa * (static_cast<double>(m) / b_total);
    }
  }
  for (const auto& [v, m] : b_counts)
    nb += (static_cast<double>(m) / b_total) * (static_cast<double>(m) / b_total);
  const double expected = std::min(dot / (std::sqrt(na) * std::sqrt(nb)), 1.0);

  const StopWordSet stop = stop_word_set();
  const TermVector a = TermVector::from_text(stop, a_text);
  const TermVector b = TermVector::from_text(stop, b_text);
  EXPECT_EQ(TermVector::cosine(a, b), expected);  // bit for bit
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(TermVector::cosine(TermVector::from_text(stop, a_text), b), expected) << run;
  }
}

TEST(BowSimilarity, AllBackendsAgreeOnEveryCase) {
  const StopWordSet stop = stop_word_set();
  BowSimilarity bow;
  BowSimilarity lent;
  const SimilarityFn owning = BowSimilarity();
  const SimilarityFn borrowed = BorrowedBowSimilarity(lent);
  const SimilarityFn shared = SharedBowSimilarity::new_boxed();
  for (const auto& c : similarity_cases()) {
    EXPECT_EQ(bow_similarity(stop, c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(bow.similarity(c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(bow.similarity(c.a, c.b), c.expected) << c.name << " (cached)";
    EXPECT_EQ(owning(c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(borrowed(c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(shared(c.a, c.b), c.expected) << c.name;
  }
  EXPECT_GT(lent.cached_texts(), 0u);  // the borrowed form used the caller's backend
}

TEST(BowSimilarity, StaysWithinZeroAndOne) {
  const std::vector<std::string> texts = {
      "retry retry retry the call",
      "call the api again",
      "Call the API; retry.",
      "résumé of the résumé",
      "x",
      "42 42 42 43",
      "données reçues",
      "",
  };
  BowSimilarity bow;
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      const double s = bow.similarity(a, b);
      EXPECT_GE(s, 0.0) << a << " | " << b;
      EXPECT_LE(s, 1.0) << a << " | " << b;
      EXPECT_EQ(s, std::round(s * 10000) / 10000) << a << " | " << b;
    }
  }
}

TEST(BowSimilarity, CacheIsKeyedByTheExactText) {
  BowSimilarity bow;
  EXPECT_EQ(bow.similarity("Error found", "error FOUND"), 1.0);
  EXPECT_EQ(bow.cached_texts(), 2u);
  EXPECT_EQ(bow.similarity("error FOUND", "Error found"), 1.0);
  EXPECT_EQ(bow.cached_texts(), 2u);
  EXPECT_EQ(&bow.term_vector("Error found"), &bow.term_vector("Error found"));
}

TEST(BowSimilarity, OneShotFormsComputeThenRelease) {
  BowSimilarity bow;
  EXPECT_EQ(std::move(bow).call_once("alpha beta", "alpha gamma"), 0.5);
  EXPECT_EQ(bow.cached_texts(), 0u);  // a moved-from backend is released, still usable
  SharedBowSimilarity shared;
  EXPECT_EQ(std::move(shared).call_once("alpha beta", "alpha gamma"), 0.5);
  EXPECT_EQ(call_once(SharedBowSimilarity::new_boxed(), "alpha beta", "alpha gamma"), 0.5);
  BowSimilarity lent;
  EXPECT_EQ(BorrowedBowSimilarity(lent).call_once("alpha", "alpha"), 1.0);
  EXPECT_EQ(lent.cached_texts(), 1u);  // the borrowed form releases nothing
}

TEST(SharedBowSimilarity, GivesTheSameValuesFromSeveralThreads) {
  const SimilarityFn shared = SharedBowSimilarity::new_boxed();
  const auto& cases = similarity_cases();
  std::vector<std::vector<double>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& c : cases) got[t].push_back(shared(c.a, c.b));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& values : got) {
    ASSERT_EQ(values.size(), 50 * cases.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
      EXPECT_EQ(values[k], cases[k % cases.size()].expected) << cases[k % cases.size()].name;
    }
  }
}

}  // namespace
}  // namespace kf
