/*
 * Checks near-duplicate search by MinHash from the bottom up: the hash, the word-pair shingles of
 * a text, the signature of slot minima, and the index that pairs texts whose signatures share a
 * band and agree in enough slots. Fast paths are compared with simpler ones: the ASCII shingling
 * with lower-casing and splitting, and the candidate searches with a quadratic search by
 * definition. A window limits how far apart two positions may be, and leaving it out removes the
 * limit. Positions follow the order of insertion, so the tests can name pairs by their place in
 * the input.
 */
#include "core/metrics/minhash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/text/case_map.h"
#include "core/text/unicode.h"

namespace kf {
namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// A text whose word pairs no other filler (and no test text) shares.
std::string filler(std::size_t k) {
  // The number is part of each of the four words, so none of the three word pairs can occur in a
  // filler with another number.
  const std::string n = std::to_string(k);
  return "filler" + n + " alpha" + n + " beta" + n + " gamma" + n;
}

MinHashIndex index_of(const std::vector<std::string>& texts, double threshold = 0.3) {
  MinHashIndex index(threshold);
  for (const auto& t : texts) index.insert(t);
  return index;
}

// Fixed outputs pin the hash itself. The tests below call fnv1a_64 on the expected side too and
// would not notice a change in it.
TEST(Fnv1a64, StandardVectors) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

// "a b a b" has three neighbouring pairs, and the repeated one stays in the list. A lone word is
// hashed by itself, since it would otherwise have no shingle and look like blank text.
TEST(MinHashShingles, WordPairsOfTheLowerCasedText) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {"pairs joined by one space, repeats kept",
       "a b a b",
       {fnv1a_64("a b"), fnv1a_64("b a"), fnv1a_64("a b")}},
      {"case and white space do not matter",
       " Foo\t\tBAR\u00a0baz\n",
       {fnv1a_64("foo bar"), fnv1a_64("bar baz")}},
      {"full Unicode lower-casing", "ÄRGER Ω", {fnv1a_64("ärger ω")}},
      {"one word hashes alone", "Deploy", {fnv1a_64("deploy")}},
      {"blank text has none", " \u3000\n", {}},
      {"empty text has none", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(minhash_shingles(c.text), c.expected) << c.name;
}

// All-ASCII texts are shingled in one pass; every text must give what
// lower-casing, splitting and hashing the word pairs give.
TEST(MinHashShingles, AsciiPassMatchesTheGeneralPath) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only ASCII white space", " \t\n\v\f\r "},
      {"one word", "Word"},
      {"one word between spaces", "  Word\t"},
      {"two words", "Alpha BETA"},
      {"every ASCII space kind between words", "a\tb\nc\vd\fe\rf g"},
      {"runs of white space and trailing space", "one   two\t\t three  "},
      {"control bytes that are not white space", "a\x01b c\x1f d\x7f"},
      {"digits, punctuation and brackets", "x=1; y=[2,3] {\"k\": \"V\"} @Z_"},
      {"upper-case letters and their neighbours", "@AZ[ `az{"},
      {"non-ASCII white space splits", "alpha\u00a0Beta\u3000gamma"},
      {"non-ASCII letter at the end", "Plain words then \u00c9"},
      {"non-ASCII letter at the start", "\u0130stanbul Road"},
      {"invalid UTF-8 byte", "bad \xff Byte"},
      {"final sigma", "WORD \u039f\u0394\u039f\u03a3"},
      {"every ASCII byte, in order", [] {
         std::string every;
         for (int b = 0; b < 0x80; ++b) every += static_cast<char>(b);
         return every;
       }()},
  };
  for (const auto& c : cases) {
    const std::string lowered = text::lower_case(c.text);
    EXPECT_EQ(minhash_shingles(c.text), hash_word_pairs(text::split_words(lowered))) << c.name;
    MinHashScratch scratch;
    scratch.shingles = {1, 2, 3};  // replaced, not extended
    minhash_shingles_into(c.text, scratch);
    EXPECT_EQ(scratch.shingles, minhash_shingles(c.text)) << c.name;
    // The scratch still holds the shingles of the previous call, so this also covers reuse.
    EXPECT_EQ(minhash_text_signature(c.text, scratch), minhash_signature(minhash_shingles(c.text)))
        << c.name;
  }
}

// Slot i holds the minimum of a * x + b over the shingles, modulo 2^64 through unsigned overflow,
// with a and b growing by a fixed step per slot.
TEST(MinHashSignature, SlotsAreMinimaOfFixedLinearHashes) {
  const std::uint64_t x = fnv1a_64("hello world");
  const MinHashSignature sig = minhash_signature({x});
  for (std::size_t i = 0; i < kMinHashSlots; ++i) {
    const std::uint64_t a = kMinHashA0 + i * kMinHashAStep;
    const std::uint64_t b = kMinHashB0 + i * kMinHashBStep;
    ASSERT_EQ(sig[i], a * x + b) << "slot " << i;
  }
  // The loop above takes its constants from the header and would follow a change there; these
  // literals would not.
  EXPECT_EQ(sig[1], 0x8debb52a25b702bfULL * x + 0xafad4d1475d00017ULL);

  const std::uint64_t y = fnv1a_64("world peace");
  // The repeated x changes nothing, because a minimum ignores duplicates.
  const MinHashSignature both = minhash_signature({x, y, x});
  for (std::size_t i = 0; i < kMinHashSlots; ++i) {
    ASSERT_EQ(both[i], std::min(sig[i], minhash_signature({y})[i])) << "slot " << i;
  }

  MinHashSignature ones;
  ones.fill(std::numeric_limits<std::uint64_t>::max());
  // With no shingles, the slots keep the starting value of the minimum.
  EXPECT_EQ(minhash_signature({}), ones);
}

TEST(MinHashIndex, InsertReturnsPositionsAndKeepsSignatures) {
  MinHashIndex index(0.3);
  EXPECT_EQ(index.insert("Foo  BAR\tbaz"), 0u);
  EXPECT_EQ(index.insert("foo bar baz"), 1u);
  EXPECT_EQ(index.size(), 2u);
  // The texts differ in case and spacing alone, so their shingles and therefore their slots are
  // equal.
  EXPECT_EQ(index.signature(0), index.signature(1));
  EXPECT_EQ(index.signature(0), minhash_signature(minhash_shingles("foo bar baz")));
  EXPECT_DOUBLE_EQ(index.estimate(0, 1), 1.0);
}

TEST(MinHashIndex, CandidatePairs) {
  const std::string dup = "Run the unit tests for the parser module";
  // 257 texts put the first and the last 256 positions apart, 258 texts 257 apart, one on each
  // side of the window limit.
  std::vector<std::string> apart_256(257), apart_257(258);
  for (std::size_t k = 0; k < apart_257.size(); ++k) {
    if (k < apart_256.size()) apart_256[k] = filler(k);
    apart_257[k] = filler(k);
  }
  // The duplicates replace the fillers at both ends, which leaves the texts between them
  // unrelated.
  apart_256.front() = apart_256.back() = dup;
  apart_257.front() = apart_257.back() = dup;

  // The window is inclusive. "deploy" does not pair with "deploy now", because one hashes the
  // single word and the other the word pair. The last row shows the order: grouped by the later
  // text, {1, 3} would come before {0, 4}.
  const struct {
    const char* name;
    std::vector<std::string> texts;
    std::optional<std::size_t> window;
    Pairs expected;
  } cases[] = {
      {"no texts", {}, 256, {}},
      {"one text", {dup}, 256, {}},
      {"identical texts pair once despite 32 shared bands", {dup, filler(1), dup}, 256, {{0, 2}}},
      {"case and spacing differences pair", {"Fix THE bug", "fix  the\tbug"}, 256, {{0, 1}}},
      {"identical texts 256 apart pair", apart_256, 256, {{0, 256}}},
      {"identical texts 257 apart do not", apart_257, 256, {}},
      {"without a window distance does not matter", apart_257, std::nullopt, {{0, 257}}},
      {"blank and empty texts share the all-ones signature",
       {"", filler(1), " \t", "\u3000"},
       256,
       {{0, 2}, {0, 3}, {2, 3}}},
      {"one word against a pair that starts with it", {"deploy", "deploy now"}, 256, {}},
      {"sorted by earlier then later position",
       {"b b b", "a a a", "b b b", "a a a", "b b b"},
       256,
       {{0, 2}, {0, 4}, {1, 3}, {2, 4}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index_of(c.texts).candidate_pairs(c.window), c.expected) << c.name;
  }
}

// The candidate pairs by their definition: every pair of positions whose
// signatures agree on all rows of some band, within the window, whose
// estimate reaches the threshold.
Pairs candidate_pairs_by_definition(const MinHashIndex& index, std::optional<std::size_t> window) {
  Pairs pairs;
  for (std::size_t j = 0; j < index.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      // i is below j, so the unsigned difference cannot wrap.
      if (window && j - i > *window) continue;
      bool shared = false;
      for (std::size_t band = 0; band < kMinHashBands && !shared; ++band) {
        // Assumed anew for each band and withdrawn by the first differing row; the loop stops at
        // the first band that agrees fully.
        shared = true;
        for (std::size_t r = 0; r < kMinHashRows; ++r) {
          const std::size_t slot = band * kMinHashRows + r;
          shared = shared && index.signature(i)[slot] == index.signature(j)[slot];
        }
      }
      if (shared && index.estimate(i, j) >= index.jaccard_threshold()) pairs.emplace_back(i, j);
    }
  }
  // The loops yield pairs by later position, while the index sorts by the earlier one first.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

TEST(MinHashIndex, CandidatePairsMatchTheirDefinition) {
  // Short texts over a small vocabulary share some bands but seldom all, so
  // the estimates spread across every threshold below; exact repeats go
  // through insert_same_as as well as insert. The searches judge by the
  // count of agreeing slots the threshold needs; the thresholds include
  // shares of exactly 32, 64 and 96 of the slots, their neighbours, none,
  // all and more than all.
  std::mt19937 random(7);
  const std::vector<std::string> vocabulary = {"a", "b", "c", "d", "e", "f"};
  std::vector<std::string> texts;
  std::vector<std::optional<std::size_t>> same_as;  // the earlier position it repeats
  for (int k = 0; k < 300; ++k) {
    // About one text in five repeats an earlier one, which may be a repeat itself.
    if (!texts.empty() && random() % 5 == 0) {
      const std::size_t earlier = random() % texts.size();
      texts.push_back(texts[earlier]);
      same_as.emplace_back(earlier);
      continue;
    }
    std::string text;
    const int words = 1 + static_cast<int>(random() % 6);
    for (int w = 0; w < words; ++w) text += vocabulary[random() % vocabulary.size()] + " ";
    texts.push_back(text);
    same_as.emplace_back();
  }
  std::vector<std::string> distinct;
  std::vector<std::uint32_t> distinct_of;
  // Numbers the texts by equality in order of first appearance, not by same_as, because short
  // random texts can coincide by chance. The number is taken before the push, when end() - begin()
  // is the place the new text will get.
  for (const std::string& text : texts) {
    const auto at = std::find(distinct.begin(), distinct.end(), text);
    distinct_of.push_back(static_cast<std::uint32_t>(at - distinct.begin()));
    if (at == distinct.end()) distinct.push_back(text);
  }
  // The views point into texts, which must not change from here on.
  const std::vector<std::string_view> views(texts.begin(), texts.end());

  for (const double threshold : {0.0, 0.2, 0.25, 0.3, 0.5, 0.75, 0.76, 0.9, 1.0, 1.5}) {
    MinHashIndex index(threshold);
    for (std::size_t p = 0; p < texts.size(); ++p) {
      if (same_as[p]) {
        index.insert_same_as(*same_as[p]);
      } else {
        index.insert(texts[p]);
      }
    }
    // An empty optional means no limit, whereas 0 allows no pair, since two positions differ by at
    // least 1.
    for (const std::optional<std::size_t> window :
         {std::optional<std::size_t>{}, std::optional<std::size_t>{0},
          std::optional<std::size_t>{1}, std::optional<std::size_t>{17}}) {
      const std::string name = (window ? "window " + std::to_string(*window) : "no window") +
                               ", threshold " + std::to_string(threshold);
      const Pairs expected = candidate_pairs_by_definition(index, window);
      // Guards against comparing empty lists: with windows 1 and 17 and a reachable threshold, the
      // data must yield at least one pair. A threshold of 1.5 is beyond any estimate and is left
      // out.
      ASSERT_FALSE(threshold <= 1.0 && window && *window > 0 && expected.empty()) << name;
      EXPECT_EQ(index.candidate_pairs(window), expected) << name;

      const MinHashCandidates by_later = index.candidates_by_later(window);
      Pairs regrouped;
      for (std::size_t j = 0; j < index.size(); ++j) {
        // Turns the groups, one per later position, back into pairs, so both forms of the result
        // are held to the same expectation.
        for (const std::size_t i : by_later.of(j)) regrouped.emplace_back(i, j);
        EXPECT_TRUE(std::is_sorted(by_later.of(j).begin(), by_later.of(j).end())) << name;
      }
      std::sort(regrouped.begin(), regrouped.end());
      EXPECT_EQ(regrouped, expected) << name;
    }

    // The windowed search, which holds only the window's signatures, finds
    // the index's candidates, also for a window wider than the texts.
    for (const std::size_t window : {0u, 1u, 17u, 256u, 1000u}) {
      const std::string name =
          "window " + std::to_string(window) + ", threshold " + std::to_string(threshold);
      const MinHashCandidates expected = index.candidates_by_later(window);
      const MinHashCandidates windowed =
          minhash_window_candidates(views, distinct_of, distinct.size(), threshold, window);
      // Equal offsets and equal entries mean the same groups in the same order, so no sorting is
      // needed here.
      EXPECT_EQ(windowed.offsets, expected.offsets) << name;
      EXPECT_EQ(windowed.earlier, expected.earlier) << name;
    }
  }
}

TEST(MinHashIndex, ThresholdAppliesToTheEstimate) {
  // Twenty words against the same twenty with the last one changed: Jaccard
  // of the word pairs 18/20, so the texts share bands but not every slot.
  std::string base;
  // The trailing space lets the last word follow directly: 19 + 1 words make 19 pairs, of which 18
  // are shared and 20 are distinct over both texts.
  for (int k = 0; k < 19; ++k) base += "w" + std::to_string(k) + " ";
  const std::vector<std::string> texts = {base + "end", base + "other"};
  const double estimate = index_of(texts).estimate(0, 1);
  // The estimate only approximates 0.9, so the test takes the measured value and requires room on
  // both sides of it.
  ASSERT_GT(estimate, 0.8);
  ASSERT_LT(estimate, 1.0);

  EXPECT_EQ(index_of(texts, 0.3).candidate_pairs(256), (Pairs{{0, 1}}));
  // Using the estimate itself as the threshold shows that equality is enough and that turning the
  // threshold into a number of slots does not ask for one too many.
  EXPECT_EQ(index_of(texts, estimate).candidate_pairs(256), (Pairs{{0, 1}}));  // at least
  EXPECT_EQ(index_of(texts, 1.0).candidate_pairs(256), Pairs{});
  EXPECT_EQ(index_of({base, base}, 1.0).candidate_pairs(256), (Pairs{{0, 1}}));
}

}  // namespace
}  // namespace kf
