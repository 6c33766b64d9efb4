/*
 * Checks the filler density that compute_vdi gives to steps and to the whole trace: filler words
 * and articles weigh 1, preamble phrases 3, and the score is one minus their share of the words.
 * Hand-written tables pin the counts, flags and ranking first. The last test recomputes the counts
 * with filler_and_words, a plain route over a lower-cased copy, and requires the same figures for
 * ASCII and non-ASCII content. Words are judged after trimming to letters and lower-casing, while
 * phrases are searched as substrings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/metrics/vdi.h"
#include "core/text/case_map.h"
#include "core/text/unicode.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

// Reasoning steps numbered from 1, one per text.
Trace reasoning_trace(const std::vector<std::string>& texts) {
  return test::trace_of_texts(texts, 1, StepType::Reasoning);
}

// Only the ends are cut, so apostrophes and hyphens between letters stay and "x86" loses its
// digits. A word without letters becomes empty.
TEST(TrimToLetters, CutsToFirstAndLastLetter) {
  const struct {
    std::string_view word, expected;
  } cases[] = {
      {"Really,", "Really"},
      {"(very)", "very"},
      {"42", ""},
      {"---", ""},
      {"don't!", "don't"},
      {"x86", "x"},
      {"«Größe»", "Größe"},
      {"just-in-time", "just-in-time"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_to_letters(c.word), c.expected) << c.word;
  // The last capital sigma must become the final form, which depends on its place in the word, so
  // mapping letters one at a time would not do.
  EXPECT_EQ(normalised_word("ΟΔΟΣ."), "οδος");
}

// The filler count is capped at the number of words, which keeps the score at 0 or above: "unsure,
// outlet meter" holds two phrases, 2 * 3 = 6, capped to 3. "just-in-time" is one word and not the
// filler "just", so that row has 2 fillers in 3 words. The entropy flag is independent of filler:
// "42" is flagged with a perfect score. Blank content has no words and scores 1 without a
// division.
TEST(Vdi, StepCounts) {
  const struct {
    const char* content;
    double score;
    std::uint64_t filler, words;
    bool low_density, entropy_flagged;
  } cases[] = {
      {"", 1.0, 0, 0, false, false},
      {" \t\n ", 1.0, 0, 0, false, false},
      {"Let me check.", 0.0, 3, 3, true, true},
      {"The the the", 0.0, 3, 3, true, true},
      {"Certainly, certainly.", 0.0, 2, 2, true, true},
      {"Really, (very) just-in-time", 1.0 / 3.0, 2, 3, true, false},
      {"42", 1.0, 0, 1, false, true},
      // "sure," and "let me" match inside words too.
      {"unsure, outlet meter", 0.0, 3, 3, true, true},
      {"abcdefghijklmnopqrstuvwxyz0123456789", 1.0, 0, 1, false, false},
  };
  for (const auto& c : cases) {
    const auto result = compute_vdi(reasoning_trace({c.content}));
    ASSERT_EQ(result.step_results.size(), 1u) << c.content;
    const VdiStepResult& r = result.step_results[0];
    EXPECT_EQ(r.step_id, 1u) << c.content;
    EXPECT_DOUBLE_EQ(r.score, c.score) << c.content;
    EXPECT_EQ(r.filler_count, c.filler) << c.content;
    EXPECT_EQ(r.total_words, c.words) << c.content;
    EXPECT_EQ(r.low_density, c.low_density) << c.content;
    EXPECT_EQ(r.entropy_flagged, c.entropy_flagged) << c.content;
  }
}

// Having no steps and having only blank steps give the same result, since neither has any words.
TEST(Vdi, EmptyTracePasses) {
  for (const auto& contents : {std::vector<std::string>{}, std::vector<std::string>{"", "  "}}) {
    const auto result = compute_vdi(reasoning_trace(contents));
    EXPECT_EQ(result.score, 1.0);
    EXPECT_TRUE(result.pass);
    EXPECT_TRUE(result.low_density_steps.empty());
    EXPECT_TRUE(result.entropy_low_steps.empty());
    EXPECT_TRUE(result.top_offenders.empty());
    EXPECT_EQ(result.target, 0.6);
  }
}

// One filler in 1 + 99 words gives 0.99, where a plain mean of the step scores 0 and 1 would give
// 0.5. The short step is still listed by its id, although the trace passes.
TEST(Vdi, TraceScoreWeightsStepsByWords) {
  std::string long_step;
  for (int i = 0; i < 99; ++i) long_step += "word" + std::to_string(i) + "xyzqrs ";
  const auto result = compute_vdi(reasoning_trace({"the", long_step}));
  EXPECT_DOUBLE_EQ(result.score, 0.99);
  EXPECT_TRUE(result.pass);
  EXPECT_EQ(result.low_density_steps, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(result.entropy_low_steps, (std::vector<std::uint32_t>{1}));
}

// The five places go to the highest counts, with ties in text order, so "really" and "simply" drop
// out although they occur as often as "quite".
TEST(Vdi, TopOffendersByCountThenText) {
  const auto result = compute_vdi(
      reasoning_trace({"Let me check.", "very just very just", "really simply quite, actually"}));
  EXPECT_EQ(result.top_offenders,
            (std::vector<TextCount>{
                {"just", 2}, {"very", 2}, {"actually", 1}, {"let me", 1}, {"quite", 1}}));
  EXPECT_FALSE(result.pass);
  // A phrase counts once in the table though it weighs 3 in the density.
  EXPECT_EQ(compute_vdi(reasoning_trace({"Let me check."})).top_offenders,
            (std::vector<TextCount>{{"let me", 1}}));
  // Articles raise the density but are not offenders.
  EXPECT_TRUE(compute_vdi(reasoning_trace({"The the the"})).top_offenders.empty());
}

// The filler count and word count of one content by the general path:
// full lower-casing, phrase search phrase by phrase, normalised words.
std::pair<std::uint64_t, std::uint64_t> filler_and_words(const std::string& content) {
  const std::string lowered = text::lower_case(content);
  std::uint64_t count = 0;
  // Searched in the whole text, so a phrase may start inside a word or span two of them.
  for (std::string_view phrase : PREAMBLE_PHRASES) count += 3 * count_occurrences(lowered, phrase);
  const auto words = text::split_words(content);
  for (std::string_view word : words) {
    const std::string norm = normalised_word(word);
    // A word counts once even if it were both a filler and an article. It can still add to a
    // phrase that contains it.
    if (is_filler_word(norm) || is_article(norm)) ++count;
  }
  return {std::min<std::uint64_t>(count, words.size()), words.size()};
}

// Each content is compared alone first, which shows the failing one, then all of them together for
// the ranking.
TEST(Vdi, InPlaceCaseFoldingMatchesTheGeneralPath) {
  // Several entries aim at the phrase search: "let let me me" restarts in the middle of a phrase,
  // "sure,sure,sure," repeats one without spaces, and "let m" ends before the phrase does. The
  // literal "THE\xC2\xA0" is closed before "END" because E is a hex digit and would be read as
  // part of the escape.
  const std::string cases[] = {
      "LET ME check, Sure, SURE,",
      "let let me me: i'd be happy to help, happy to help",
      "I would be happy to I WOULD BE HAPPY TO",
      "sure,sure,sure, of course",
      "ends with let m",
      "(Really), JUST... \"Very\" the-end The A an AN",
      "x86 42 --- basically!",
      // Non-ASCII content takes the lower-cased copy.
      "\xC4\xB0 need to, but I need to",  // U+0130 lower-cases to i + U+0307
      "\xE2\x80\x9CReally\xE2\x80\x9D, just caf\xC3\xA9",
      "THE\xC2\xA0"
      "END very\xE2\x80\xA8just",  // no-break space, line separator
      "\xE2\x84\xAAust JUST",      // Kelvin sign lower-cases to k
      "CERTAINLY \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 absolutely",
      "bad \xFF byte, simply \xC3",
  };
  for (const std::string& content : cases) {
    const auto result = compute_vdi(reasoning_trace({content}));
    ASSERT_EQ(result.step_results.size(), 1u) << content;
    const auto [filler, words] = filler_and_words(content);
    EXPECT_EQ(result.step_results[0].filler_count, filler) << content;
    EXPECT_EQ(result.step_results[0].total_words, words) << content;
  }
  // The offenders of all cases, counted the general way.
  std::map<std::string, std::uint32_t> expected;
  for (const std::string& content : cases) {
    const std::string lowered = text::lower_case(content);
    for (std::string_view phrase : PREAMBLE_PHRASES) {
      // Skipping zero counts keeps phrases that never occur out of the map, where they could
      // otherwise fill up the ranking.
      if (const std::size_t n = count_occurrences(lowered, phrase))
        expected[std::string(phrase)] += n;
    }
    for (std::string_view word : text::split_words(content)) {
      const std::string norm = normalised_word(word);
      if (is_filler_word(norm)) ++expected[norm];
    }
  }
  std::vector<TextCount> ranked(expected.begin(), expected.end());
  // The map yields its entries in text order and the stable sort keeps that order among equal
  // counts, which is the tie rule of the ranking.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const TextCount& a, const TextCount& b) { return a.second > b.second; });
  // The smaller of the two sizes, since resize would otherwise pad a short list with empty
  // entries.
  ranked.resize(std::min<std::size_t>(ranked.size(), kVdiTopOffenders));
  EXPECT_EQ(
      compute_vdi(reasoning_trace(std::vector<std::string>(std::begin(cases), std::end(cases))))
          .top_offenders,
      ranked);
}

}  // namespace
}  // namespace kf
