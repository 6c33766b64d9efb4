#include "core/metrics/vdi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kf {
namespace {

Trace trace_of(const std::vector<std::string>& contents) {
  Trace trace;
  std::uint32_t id = 1;
  for (const std::string& content : contents) {
    TraceStep step;
    step.id = id++;
    step.step_type = StepType::Reasoning;
    step.content = content;
    trace.steps.push_back(std::move(step));
  }
  return trace;
}

TEST(TrimToLetters, CutsToFirstAndLastLetter) {
  const struct {
    std::string_view word, expected;
  } cases[] = {
      {"Really,", "Really"}, {"(very)", "very"},   {"42", ""},         {"---", ""},
      {"don't!", "don't"},   {"x86", "x"},         {"«Größe»", "Größe"}, {"just-in-time", "just-in-time"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_to_letters(c.word), c.expected) << c.word;
  EXPECT_EQ(normalised_word("ΟΔΟΣ."), "οδος");
}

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
    const auto result = compute_vdi(trace_of({c.content}));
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

TEST(Vdi, EmptyTracePasses) {
  for (const auto& contents : {std::vector<std::string>{}, std::vector<std::string>{"", "  "}}) {
    const auto result = compute_vdi(trace_of(contents));
    EXPECT_EQ(result.score, 1.0);
    EXPECT_TRUE(result.pass);
    EXPECT_TRUE(result.low_density_steps.empty());
    EXPECT_TRUE(result.entropy_low_steps.empty());
    EXPECT_TRUE(result.top_offenders.empty());
    EXPECT_EQ(result.target, 0.6);
  }
}

TEST(Vdi, TraceScoreWeightsStepsByWords) {
  std::string long_step;
  for (int i = 0; i < 99; ++i) long_step += "word" + std::to_string(i) + "xyzqrs ";
  const auto result = compute_vdi(trace_of({"the", long_step}));
  EXPECT_DOUBLE_EQ(result.score, 0.99);
  EXPECT_TRUE(result.pass);
  EXPECT_EQ(result.low_density_steps, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(result.entropy_low_steps, (std::vector<std::uint32_t>{1}));
}

TEST(Vdi, TopOffendersByCountThenText) {
  const auto result = compute_vdi(
      trace_of({"Let me check.", "very just very just", "really simply quite, actually"}));
  EXPECT_EQ(result.top_offenders,
            (std::vector<TextCount>{{"just", 2}, {"very", 2}, {"actually", 1}, {"let me", 1},
                                    {"quite", 1}}));
  EXPECT_FALSE(result.pass);
  // A phrase counts once in the table though it weighs 3 in the density.
  EXPECT_EQ(compute_vdi(trace_of({"Let me check."})).top_offenders,
            (std::vector<TextCount>{{"let me", 1}}));
  EXPECT_TRUE(compute_vdi(trace_of({"The the the"})).top_offenders.empty());
}

}  // namespace
}  // namespace kf
