// The cached backend's fast paths (recent-text table, word numbers, the
// first text spread out by word number) against the plain uncached measure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "semantic/bag_of_words.h"
#include "semantic/sketch_bound.h"
#include "support/test_rng.h"

namespace kf {
namespace {

using test::Rng;

std::string random_text(Rng& rng) {
  static const char* const kWords[] = {
      "the",    "Error",  "error", "retry",   "through", "before",    "deploy",  "SERVICE",
      "a",      "i",      "x",     "42",      "7",       "read_file", "foo-bar", "don't",
      "résumé", "Ärger",  "é",     "données", "alpha",   "beta",      "gamma",   "beta,",
      "ΟΔΟΣ",   "parser", "parse", "parsers", "\xff",    "",          "cache",   "throughput"};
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
    ASSERT_EQ(moved.similarity(a, b), bow_similarity(stop, a, b))
        << "'" << a << "' vs '" << b << "'";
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

TEST(BowSimilarityBackend, FixedStopWordTestAgreesWithTheSet) {
  const StopWordSet stop = stop_word_set();
  std::vector<std::string> probes = {"",
                                     "x",
                                     "aa",
                                     "ii",
                                     "throughs",
                                     "hrough",
                                     "befores",
                                     std::string("a\0", 2),
                                     std::string("\0", 1),
                                     "\xc3\xa9",
                                     "the\xff",
                                     "abcdefgh",
                                     "through_"};
  // Every stop word, upper-cased, shortened, lengthened and with a changed
  // last byte: the keys nearest to the table's.
  for (const std::string_view w : kStopWords) {
    const std::string word(w);
    probes.push_back(word);
    std::string upper = word;
    for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    probes.push_back(upper);
    probes.push_back(word.substr(0, word.size() - 1));
    probes.push_back(word + "s");
    probes.push_back("s" + word);
    std::string changed = word;
    changed.back() = static_cast<char>(changed.back() + 1);
    probes.push_back(changed);
  }
  for (const std::string& p : probes)
    EXPECT_EQ(is_stop_word(p), stop.contains(p)) << "'" << p << "'";
}

TEST(BowSimilarityBackend, AsciiTextsMatchTheGeneralPath) {
  // The backend lower-cases and splits an all-ASCII text without the
  // Unicode path; these edges must give the same words, frequencies and
  // values as the uncached measure.
  std::vector<std::string> texts = {
      "",
      " ",
      "A",
      "AB",
      "aB_",
      "_",
      "__",
      "_a",
      "9",
      "99",
      "a1 A1 a_1",
      "THE The tHe the",
      "THROUGH through Through",
      "Before, BEFORE; before!",
      "I i A a AN an",
      "ShouldN't WOULDn't",
      "x@y.z ab@cd.ef",
      "Zz[z]Zz`zz{zz}~",
      "tab\tsep\nline\rcr\vvt\ffeed",
      std::string("nul\0byte ab", 12),
      "\x7f\x7f"
      "ab\x7f",
      "end_",
      "deploy-the-service TO prod",
      "@[`{",
      "MiXeD CaSe WoRdS mixed case words",
      "12 34 56 12 34",
      "a,b,c,dd,ee,ff,dd",
      "caf\xc3\xa9 CAF\xc3\x89 cafe",
      "ab\xff"
      "cd AB",
  };
  // Texts of more than 128 distinct words, which the cosine marks in memory
  // rather than in registers.
  std::string many, every_third;
  for (int k = 299; k >= 0; --k) {
    const std::string number = std::to_string(k);
    many.append(" W").append(number);
    if (k % 3 == 0) every_third.append(" w1 w").append(number);
  }
  texts.push_back(many);
  texts.push_back(every_third);
  texts.push_back(many + " w7 W7 w250");  // as many words, some of them repeated
  const StopWordSet stop = stop_word_set();
  BowSimilarity bow;
  for (const std::string& a : texts) {
    const TermVector expected = TermVector::from_text(stop, a);
    const TermVector& got = bow.term_vector(a);
    ASSERT_EQ(got.size(), expected.size()) << "'" << a << "'";
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got.word(k), expected.word(k)) << "'" << a << "' term " << k;
      EXPECT_EQ(got.frequency_at(k), expected.frequency_at(k)) << "'" << a << "' term " << k;
    }
    for (const std::string& b : texts) {
      EXPECT_EQ(bow.similarity(a, b), bow_similarity(stop, a, b))
          << "'" << a << "' vs '" << b << "'";
    }
  }
}

TEST(BowSimilarityBackend, ACopyKeepsItsOwnTextsAndSharesBuiltVectors) {
  // The copy must not point into the original's storage: the original is
  // gone (and its memory reused) before the copy is asked.
  Rng rng{4242};
  std::vector<std::string> texts;
  for (int k = 0; k < 80; ++k) texts.push_back(random_text(rng));
  const StopWordSet stop = stop_word_set();
  std::vector<IndexedSimilarity::Handle> handles;
  BowSimilarity copy;
  copy.similarity("an earlier text", "another earlier text");
  const TermVector* built = nullptr;
  {
    auto original = std::make_unique<BowSimilarity>();
    for (const std::string& t : texts) handles.push_back(original->index_text(t));
    built = &original->term_vector(texts[3]);
    copy = *original;
  }
  BowSimilarity reuse;  // likely to take the freed memory
  for (const std::string& t : texts) reuse.index_text(t + " filler words here");
  const std::size_t distinct = *std::max_element(handles.begin(), handles.end()) + 1u;
  EXPECT_EQ(copy.cached_texts(), distinct);
  EXPECT_EQ(&copy.term_vector(texts[3]), built);  // the built vector is shared, still alive
  for (int k = 0; k < 1000; ++k) {
    const std::size_t a = rng.below(texts.size()), b = rng.below(texts.size());
    const double expected = bow_similarity(stop, texts[a], texts[b]);
    ASSERT_EQ(copy.similarity_of(handles[a], handles[b]), expected) << a << " vs " << b;
    ASSERT_EQ(copy.similarity(texts[a], texts[b]), expected) << a << " vs " << b;
  }
  EXPECT_EQ(copy.index_text(texts[5]), handles[5]);
  EXPECT_EQ(copy.cached_texts(), distinct);
}

TEST(BowSimilarityBackend, ForgettingTextsKeepsValuesAndNumbersHandlesOn) {
  Rng rng{9191};
  std::vector<std::string> texts;
  for (int k = 0; k < 50; ++k) texts.push_back(random_text(rng));
  const StopWordSet stop = stop_word_set();
  BowSimilarity bow;
  std::vector<IndexedSimilarity::Handle> before;
  for (const std::string& t : texts) before.push_back(bow.index_text(t));
  const TermVector* built = &bow.term_vector(texts[7]);
  const std::size_t held = bow.held_texts();
  bow.forget_texts();
  EXPECT_EQ(bow.held_texts(), 0u);
  // The texts are taken anew under handles never given before.
  std::vector<IndexedSimilarity::Handle> after;
  for (const std::string& t : texts) after.push_back(bow.index_text(t));
  EXPECT_EQ(bow.held_texts(), held);
  EXPECT_GT(*std::min_element(after.begin(), after.end()),
            *std::max_element(before.begin(), before.end()));
  EXPECT_EQ(built->size(), TermVector::from_text(stop, texts[7]).size());  // still alive
  // A copy made after a forget holds only the texts taken since.
  BowSimilarity copy = bow;
  EXPECT_EQ(copy.held_texts(), held);
  for (int k = 0; k < 500; ++k) {
    const std::size_t a = rng.below(texts.size()), b = rng.below(texts.size());
    const double expected = bow_similarity(stop, texts[a], texts[b]);
    ASSERT_EQ(bow.similarity_of(after[a], after[b]), expected) << a << " vs " << b;
    ASSERT_EQ(copy.similarity_of(after[a], after[b]), expected) << a << " vs " << b;
    ASSERT_EQ(bow.similarity(texts[a], texts[b]), expected) << a << " vs " << b;
  }
  // forget_when_full leaves a backend below the bound alone.
  EXPECT_FALSE(forget_when_full(&bow));
  EXPECT_EQ(bow.held_texts(), held);
  EXPECT_FALSE(forget_when_full(nullptr));
}

TEST(BowSimilarityBackend, HandlesGiveThePlainValues) {
  Rng rng{777};
  std::vector<std::string> texts;
  for (int k = 0; k < 60; ++k) texts.push_back(random_text(rng));
  BowSimilarity bow;
  std::vector<IndexedSimilarity::Handle> handles;
  for (const std::string& t : texts) handles.push_back(bow.index_text(t));
  EXPECT_EQ(bow.index_text(texts[0]), handles[0]);  // one handle per distinct text
  const StopWordSet stop = stop_word_set();
  BowSimilarity copy = bow;  // handles stay valid in a copy and after a move
  BowSimilarity moved = std::move(copy);
  for (int k = 0; k < 2000; ++k) {
    const std::size_t a = rng.below(texts.size()), b = rng.below(texts.size());
    const double expected = bow_similarity(stop, texts[a], texts[b]);
    ASSERT_EQ(bow.similarity_of(handles[a], handles[b]), expected) << a << " vs " << b;
    ASSERT_EQ(moved.similarity_of(handles[a], handles[b]), expected) << a << " vs " << b;
  }
  // The borrowed form exposes the backend, and its plain call still works.
  const SimilarityFn lent = BorrowedBowSimilarity(bow);
  EXPECT_EQ(indexed_similarity(lent), &bow);
  EXPECT_EQ(lent(texts[1], texts[2]), bow_similarity(stop, texts[1], texts[2]));
  EXPECT_EQ(indexed_similarity(SimilarityFn(BowSimilarity())), nullptr);
  // So does the owning form the commands pass.
  const SimilarityFn owned = owned_bow_similarity();
  IndexedSimilarity* inner = indexed_similarity(owned);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->similarity_of(inner->index_text(texts[1]), inner->index_text(texts[2])),
            owned(texts[1], texts[2]));
  EXPECT_EQ(owned(texts[1], texts[2]), bow_similarity(stop, texts[1], texts[2]));
}

// The bound test only ever says "below" of a pair that is, at any bound,
// right at the pair's own value too, in a copy as well; and it does tell for
// most pairs of unlike texts. Texts of many words (past the sketch's reach)
// and words repeated many times are among them.
TEST(BowSimilarityBackend, SimilarityBelowNeverSaysSoOfAPairThatIsNot) {
  Rng rng{4711};
  std::vector<std::string> texts;
  for (int k = 0; k < 80; ++k) texts.push_back(random_text(rng));
  std::string many;
  for (int k = 0; k < 300; ++k) many += "word" + std::to_string(k % 150) + " ";
  texts.push_back(many);
  texts.push_back(std::string(200 * 6, ' ').replace(0, 11, "retry retry"));
  std::string repeated;
  for (int k = 0; k < 254; ++k) repeated += k % 3 == 0 ? "beta " : "alpha ";
  texts.push_back(repeated);
  BowSimilarity bow;
  std::vector<IndexedSimilarity::Handle> handles;
  for (const std::string& t : texts) handles.push_back(bow.index_text(t));
  BowSimilarity copy = bow;
  std::size_t told = 0, unlike = 0;
  for (std::size_t a = 0; a < texts.size(); ++a) {
    for (std::size_t b = 0; b < texts.size(); ++b) {
      const double s = bow.similarity_of(handles[a], handles[b]);
      for (double bound : {s, s + 0.0001, s + 0.0002, s + 0.01, 0.3, 0.65, 0.9, 1.0}) {
        const bool below = bow.similarity_below(handles[a], handles[b], bound);
        ASSERT_TRUE(!below || s < bound) << "'" << texts[a] << "' vs '" << texts[b] << "'";
        ASSERT_EQ(copy.similarity_below(handles[a], handles[b], bound), below);
      }
      if (s < 0.5) {
        ++unlike;
        told += bow.similarity_below(handles[a], handles[b], 0.9) ? 1 : 0;
      }
    }
  }
  EXPECT_GT(told, unlike * 3 / 4);
}

// The wide form of the sketch bound gives the portable form's sum, up to
// the largest bytes, whose products need all 16 bits of a lane.
TEST(BowSimilarityBackend, SketchBoundFormsAgree) {
  constexpr std::size_t kBytes = 2 * kSketchBoundBuckets;
  const auto sum_of = [](const std::uint8_t* a, const std::uint8_t* b) {
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < kSketchBoundBuckets; ++k) {
      sum += std::min<std::uint32_t>(std::uint32_t{a[k]} * b[kSketchBoundBuckets + k],
                                     std::uint32_t{b[k]} * a[kSketchBoundBuckets + k]);
    }
    return sum;
  };
  Rng rng{11};
  for (int round = 0; round < 2000; ++round) {
    std::uint8_t a[kBytes], b[kBytes];
    for (std::size_t k = 0; k < kBytes; ++k) {
      // Every fourth round at the extremes.
      const std::uint32_t r = static_cast<std::uint32_t>(rng.next());
      a[k] = static_cast<std::uint8_t>(round % 4 == 0 ? (r & 1 ? 255 : 0) : r);
      b[k] = static_cast<std::uint8_t>(round % 4 == 0 ? (r & 2 ? 255 : 254) : r >> 8);
    }
    const std::uint32_t expected = sum_of(a, b);
    ASSERT_EQ(sketch_bound_portable(a, b), expected) << round;
    ASSERT_EQ(sketch_bound_wide(a, b), expected) << round;
    ASSERT_EQ(sketch_bound(a, b), expected) << round;
  }
}

}  // namespace
}  // namespace kf
