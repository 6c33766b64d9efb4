/*
 * Checks how a set of metric results becomes one TAS score and how that score survives a trip
 * through JSON. The scoring tests fill an Inputs with raw metric figures, pass it through run to
 * compute_tas, and compare the returned TasScore with numbers worked out by hand. The normaliser
 * and table tests cover the steps beneath: mapping raw figures to a scale where higher is better,
 * and the two orders in which metrics are visited. The record tests write a score as text or as a
 * value tree, alter it, and read it back to see which defaults, errors and orderings result. The
 * tests share constants and helpers but no mutable state.
 */
#include "core/analysis/tas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json/json_writer.h"
#include "core/model/tas_score.h"
#include "support/record_text.h"

namespace kf {
namespace {

constexpr double kTasNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTasInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Aggregation

// Results at their best under the built-in weights; zero-weighted metrics are
// left at their defaults.
struct Inputs : MetricResults {
  // "Best" depends on each metric's direction and unit. srr, ldi and ccr are inverted, so 0 is
  // their top; tca and isr are percentages, so 100 is; tur is measured as a share of 0.7, so 0.7
  // already gives 1.
  static Inputs best() {
    Inputs in;
    in.srr.score = 0.0;
    in.ldi.score = 0.0;
    in.tca.score = 100.0;
    in.tur.score = 0.7;
    in.cce.score = 1.0;
    in.rda.score = 1.0;
    in.isr.score = 100.0;
    in.ccr.score = 0.0;
    in.obs.score = 1.0;
    return in;
  }

  // The defaults let a test name just the argument it varies. An empty baseline is a case of its
  // own, not the same as a baseline of 0. The method is const, so one Inputs can be scored
  // repeatedly with different arguments.
  TasScore run(double tv, std::uint32_t total_tokens = 1000,
               const Weights& weights = builtin_weights(), double threshold = 70.0,
               std::optional<std::uint32_t> baseline = std::nullopt) const {
    return compute_tas(*this, tv, total_tokens, weights, threshold, baseline);
  }
};

// Sets one weight and leaves the others at their defaults. The tests using it expect a raw score
// of exactly 100 times the clamped obs score, so those defaults must contribute nothing.
Weights only_obs() {
  Weights w;
  w.obs = 1.0;
  return w;
}

// The score is the raw score times (0.7 + 0.3 x task value), so a worthless task still keeps 70 of
// 100 points. raw_tas leaves the task value out, while vae is multiplied by it and drops to 0.
TEST(ComputeTas, BestRunScoresFullOrSeventyByTaskValue) {
  const Inputs in = Inputs::best();
  const TasScore full = in.run(1.0);
  EXPECT_EQ(full.raw_tas, 100.0);
  EXPECT_EQ(full.score, 100.0);
  EXPECT_EQ(full.grade, Grade::Excellent);
  EXPECT_TRUE(full.passes_threshold);
  EXPECT_EQ(full.vae, 1.0);

  const TasScore none = in.run(0.0);
  EXPECT_EQ(none.raw_tas, 100.0);
  EXPECT_EQ(none.score, 70.0);
  EXPECT_EQ(none.grade, Grade::Good);
  EXPECT_TRUE(none.passes_threshold);  // 70.0 reaches the threshold 70
  EXPECT_EQ(none.vae, 0.0);
}

// The clamp comes before the multiplier: an unclamped 1.7 would give 100 x (0.7 + 0.51) = 121. The
// clamped value is also the one stored in task_value_score.
TEST(ComputeTas, TaskValueIsClamped) {
  const Inputs in = Inputs::best();
  EXPECT_EQ(in.run(1.7).task_value_score, 1.0);
  EXPECT_EQ(in.run(1.7).score, 100.0);
  EXPECT_EQ(in.run(-0.2).task_value_score, 0.0);
  EXPECT_EQ(in.run(-0.2).score, 70.0);
}

TEST(ComputeTas, SingleWeightFollowsThatMetric) {
  Inputs in;
  in.obs.score = 0.42;
  const TasScore s = in.run(0.5, 1000, only_obs());
  EXPECT_EQ(s.raw_tas, 42.0);
  EXPECT_EQ(s.score, 35.7);  // 42 x (0.7 + 0.15)
  EXPECT_EQ(s.grade, Grade::Poor);
  in.obs.score = 1.8;  // clamped to 1
  EXPECT_EQ(in.run(1.0, 1000, only_obs()).score, 100.0);
}

// Rounding to one decimal comes before grading, so a score can't show as 90.0 and still be graded
// Good. The table brackets the limits at 90, 70 and 50 from both sides: 0.4996 gives 49.96, shown
// as 50.0 and graded Fair, while 0.4994 gives 49.9 and is Poor.
TEST(ComputeTas, GradeFollowsTheRoundedScore) {
  struct Case {
    double obs_score;
    double score;
    Grade grade;
    bool passes;
  };
  const Case cases[] = {
      {0.8996, 90.0, Grade::Excellent, true},  // 89.96 rounds up to 90.0
      {0.8994, 89.9, Grade::Good, true},      {0.7, 70.0, Grade::Good, true},
      {0.6994, 69.9, Grade::Fair, false},  // 69.94 rounds down
      {0.5, 50.0, Grade::Fair, false},        {0.4996, 50.0, Grade::Fair, false},
      {0.4994, 49.9, Grade::Poor, false},     {0.00049, 0.0, Grade::Poor, false},
  };
  for (const auto& c : cases) {
    Inputs in;
    in.obs.score = c.obs_score;
    const TasScore s = in.run(1.0, 1000, only_obs());
    EXPECT_EQ(s.score, c.score) << c.obs_score;
    EXPECT_EQ(s.grade, c.grade) << c.obs_score;
    EXPECT_EQ(s.passes_threshold, c.passes) << c.obs_score;
  }
}

// Reaching the threshold counts as passing, and 70.05 is just enough to fail a score of 70.0. A
// NaN threshold must fail even a full score; a test written as "not below the threshold" would let
// it pass, because comparisons with NaN are false.
TEST(ComputeTas, ThresholdComparison) {
  const Inputs in = Inputs::best();
  EXPECT_TRUE(in.run(0.0, 1000, builtin_weights(), 70.0).passes_threshold);
  EXPECT_FALSE(in.run(0.0, 1000, builtin_weights(), 70.05).passes_threshold);
  EXPECT_FALSE(in.run(1.0, 1000, builtin_weights(), kTasNaN).passes_threshold);
}

// vae is the weighted mean times the task value, divided by tokens over baseline, and capped at 1.
// Twice the baseline gives 0.42 / 2 = 0.21; a quarter gives 0.42 / 0.25 = 1.68, capped to 1. A
// baseline of 0 is raised to 1 to avoid dividing by zero, so 3 tokens give 0.42 / 3 = 0.14.
TEST(ComputeTas, VaeUsesTheTokenRatio) {
  struct Case {
    const char* name;
    std::uint32_t total_tokens;
    std::optional<std::uint32_t> baseline;
    double vae;
  };
  // Mean 0.42 (OBS only), task value 1.
  const Case cases[] = {
      {"no baseline: ratio 1", 5000, std::nullopt, 0.42},
      {"twice the baseline", 2000, 1000u, 0.21},
      {"half the baseline: capped", 500, 1000u, 0.84},
      {"quarter of the baseline: capped at 1", 250, 1000u, 1.0},
      {"zero tokens without baseline: ratio 0.001", 0, std::nullopt, 1.0},
      {"zero baseline counts as 1", 3, 0u, 0.14},
  };
  Inputs in;
  in.obs.score = 0.42;
  for (const auto& c : cases) {
    const TasScore s = in.run(1.0, c.total_tokens, only_obs(), 70.0, c.baseline);
    EXPECT_EQ(s.vae, c.vae) << c.name;
  }
  // Zero tokens: tiny means still reach the cap once M x tv >= 0.001.
  in.obs.score = 0.001;
  EXPECT_EQ(in.run(1.0, 0, only_obs()).vae, 1.0);
}

// avs grows with ccr and shl and shrinks as vdi grows, so it uses the raw directions and not the
// inverted ones of the normalised map. Without the clamp, a vdi of -3 would enter the sum as 1 -
// (-3) = 4.
TEST(ComputeTas, AvsIsTheVerbosityFigure) {
  Inputs in = Inputs::best();
  in.ccr.score = 0.4;
  in.shl.score = 0.2;
  in.vdi.score = 0.5;
  EXPECT_EQ(in.run(1.0).avs, 0.385);
  in.ccr.score = 1.0;
  in.shl.score = 1.0;
  in.vdi.score = -3.0;  // clamped to 0 before 1 - vdi
  EXPECT_EQ(in.run(1.0).avs, 1.0);
}

// Several inputs lie outside their range on purpose, to show which bound applies: dbo 1.5 is cut
// to 1, vdi -0.5 is raised to 0, and ccr 1.2 is inverted to 0 and not to -0.2.
TEST(ComputeTas, NormalisedValuesAndMovedResults) {
  Inputs in;
  in.srr.score = 120.0;  // floored at 0
  in.ldi.score = 0.25;
  in.tca.score = 80.0;
  in.tur.score = 0.35;
  in.cce.score = 0.6;
  in.rda.score = 0.9;
  in.isr.score = 55.0;
  in.dbo.score = 1.5;
  in.vdi.score = -0.5;
  in.shl.score = 0.3;
  in.ccr.score = 1.2;
  in.gar.score = 0.45;
  in.csd.score = 0.8;
  in.obs.score = 0.3;
  in.obs.target = 0.3;
  in.tca.total_tool_calls = 7;
  const TasScore s = in.run(1.0);
  const std::vector<std::pair<std::string, double>> expected = {
      {"cce", 0.6},  {"ccr", 0.0},  {"csd", 0.8}, {"dbo", 1.0}, {"gar", 0.45},
      {"isr", 0.55}, {"ldi", 0.75}, {"obs", 0.3}, {"rda", 0.9}, {"shl", 0.7},
      {"srr", 0.0},  {"tca", 0.8},  {"tur", 0.5}, {"vdi", 0.0}};
  // The loop below advances its iterator in step with the expected list, so a shorter map would be
  // read past its end. The assertion stops the test before that.
  ASSERT_EQ(s.metric_normalised.size(), expected.size());
  auto it = s.metric_normalised.begin();
  for (const auto& [key, value] : expected) {
    // Comparing keys position by position also fixes the map's iteration order, which is the byte
    // order of the keys.
    EXPECT_EQ(it->first, key);
    EXPECT_DOUBLE_EQ(it->second, value) << key;
    ++it;
  }
  // Fields that play no part in the arithmetic must still reach the score along with the results
  // they belong to.
  EXPECT_EQ(s.tca.total_tool_calls, 7u);
  EXPECT_EQ(s.obs.target, 0.3);
  // Built-in weighted mean of the values above, as a one-decimal percentage.
  const double mean = (0.17 * 0.0 + 0.13 * 0.75 + 0.13 * 0.8 + 0.1 * 0.6 + 0.1 * 0.9 + 0.1 * 0.55 +
                       0.03 * 0.0 + 0.06 * 0.3) /
                      0.82;
  // The weights used above add up to 0.82 and not 1, hence the division. The sum is 0.4245, the
  // mean about 0.5177, and rounding 517.7 to 518 gives 51.8.
  EXPECT_EQ(s.raw_tas, std::round(mean * 1000.0) / 10.0);
}

// These cases fix which bounds each helper applies and which it leaves open, as callers can see
// the difference. NaN has no common result: percent_to_unit_inverted gives 0, share_of_capped
// gives 1 and clamp_unit passes it on. Reordering a comparison inside a helper can change that.
TEST(Normalisers, LimitsAndNaN) {
  struct Case {
    const char* name;
    double value;
    double expected;
  };
  const Case cases[] = {
      {"clamp_unit above", clamp_unit(2.0), 1.0},
      {"clamp_unit below", clamp_unit(-1.0), 0.0},
      {"clamp_unit inside", clamp_unit(0.35), 0.35},
      {"clamp_unit_inverted above", clamp_unit_inverted(1.4), 0.0},
      {"clamp_unit_inverted below", clamp_unit_inverted(-0.2), 1.0},
      {"clamp_unit_inverted inside", clamp_unit_inverted(0.1), 0.9},
      {"percent_to_unit is not clamped", percent_to_unit(120.0), 1.2},
      {"percent_to_unit_inverted floors at 0", percent_to_unit_inverted(120.0), 0.0},
      {"percent_to_unit_inverted is not capped", percent_to_unit_inverted(-50.0), 1.5},
      {"percent_to_unit_inverted of NaN", percent_to_unit_inverted(kTasNaN), 0.0},
      {"share_of_capped caps at 1", share_of_capped(0.9, 0.7), 1.0},
      {"share_of_capped of NaN", share_of_capped(kTasNaN, 0.7), 1.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.value, c.expected) << c.name;
  // Kept out of the table because NaN is not equal even to itself, so an equality check could not
  // succeed.
  EXPECT_TRUE(std::isnan(clamp_unit(kTasNaN)));
}

TEST(Normalisers, NormalisedValueFollowsTheTable) {
  Inputs in;
  in.tur.score = 0.35;
  in.vdi.score = 2.0;
  in.shl.score = 0.1;
  in.isr.score = 55.0;
  EXPECT_EQ(normalised_value<metric::Tur>(in), 0.35 / 0.7);
  EXPECT_EQ(normalised_value<metric::Vdi>(in), 1.0);
  EXPECT_EQ(normalised_value<metric::Shl>(in), clamp_unit_inverted(0.1));
  EXPECT_EQ(normalised_value<metric::Isr>(in), 0.55);
  // The score keeps the same values.
  EXPECT_EQ(normalised_value<metric::Tur>(in.run(1.0)), 0.35 / 0.7);
}

// The two orders differ in one place: the weights order puts rda and isr ahead of tur and cce.
// Each key is followed by a space, so the expected strings end in one too.
TEST(MetricTable, OrdersAndKeys) {
  std::string metric_order;
  for_each_metric([&](auto m) { metric_order += std::string(m.info.key) + " "; });
  EXPECT_EQ(metric_order, "srr ldi tca tur cce rda isr dbo vdi shl ccr gar csd obs ");
  std::string weights_order;
  for_each_metric<MetricsInWeightsOrder>(
      [&](auto m) { weights_order += std::string(m.info.key) + " "; });
  EXPECT_EQ(weights_order, "srr ldi tca rda isr tur cce dbo vdi shl ccr gar csd obs ");
}

// ---------------------------------------------------------------------------
// TasScore record

using test::compact;

// The compact text of a default score with some keys removed (through the
// value tree, whose key order the reader does not care about).
std::string text_without(std::initializer_list<const char*> keys) {
  // Starting from a complete default score means that the removed keys are the only thing a reader
  // can object to.
  JsonValue v = TasScore{}.to_json_value();
  for (const char* k : keys) v.erase(k);
  return json::to_compact_text(v);
}

// A missing key and a null are different cases: the first takes the default, the second is a type
// error. Note that task_value_score defaults to 1 and not 0. Writing the score again puts the
// defaulted keys back into the text.
TEST(TasScoreRecord, DefaultedKeysMayBeLeftOutButNotNull) {
  auto s = TasScore::from_json_text(
      text_without({"raw_tas", "task_value_score", "metric_normalised", "obs"}));
  ASSERT_TRUE(s) << s.error().chained();
  EXPECT_EQ(s->raw_tas, 0.0);
  EXPECT_EQ(s->task_value_score, 1.0);
  EXPECT_TRUE(s->metric_normalised.empty());
  EXPECT_EQ(s->obs, ObsResult{});
  const std::string text = compact(*s);
  EXPECT_NE(text.find(R"("raw_tas":0.0,"task_value_score":1.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("metric_normalised":{},"srr":)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(
      R"("obs":{"score":0.0,"observation_tokens":0,"total_tokens":0,"pass":false,"target":0.0}})"));

  JsonValue v = TasScore{}.to_json_value();
  v["raw_tas"] = nullptr;
  auto null_raw = TasScore::from_json_text(json::to_compact_text(v));
  ASSERT_FALSE(null_raw);
  EXPECT_TRUE(null_raw.error().message().starts_with("invalid type: null, expected f64"));
}

// A score's keys in the order of its fields, as its JSON writes them.
const char* const kKeysInFieldOrder[] = {"score",
                                         "raw_tas",
                                         "task_value_score",
                                         "grade",
                                         "vae",
                                         "passes_threshold",
                                         "avs",
                                         "metric_normalised",
                                         "srr",
                                         "ldi",
                                         "tca",
                                         "tur",
                                         "cce",
                                         "rda",
                                         "isr",
                                         "dbo",
                                         "vdi",
                                         "shl",
                                         "ccr",
                                         "gar",
                                         "csd",
                                         "obs"};

TEST(TasScoreRecord, WritesAllKeysInFieldOrderAndValueTreeInByteOrder) {
  const TasScore s = Inputs::best().run(1.0);
  const std::string text = compact(s);
  std::vector<std::string> keys;
  std::size_t at = 0;
  for (const char* key : kKeysInFieldOrder) {
    // Each search starts at the previous hit, so it looks forward only. The quotes and colon in
    // the pattern keep "score" from matching inside "task_value_score".
    const std::size_t found = text.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_TRUE(text.starts_with(R"({"score":100.0,"raw_tas":100.0,"task_value_score":1.0,)"
                               R"("grade":"Excellent","vae":1.0,"passes_threshold":true,)"));

  const JsonValue v = s.to_json_value();
  // The value tree sorts its keys, so it can't stand in for the written text wherever field order
  // matters.
  std::string sorted;
  for (auto it = v.begin(); it != v.end(); ++it) sorted += it.key() + " ";
  EXPECT_EQ(sorted,
            "avs cce ccr csd dbo gar grade isr ldi metric_normalised obs passes_threshold raw_tas "
            "rda score shl srr task_value_score tca tur vae vdi ");

  auto back = TasScore::from_json_text(text);
  ASSERT_TRUE(back) << back.error().chained();
  EXPECT_EQ(*back, s);
  // Equal fields alone would not show that writing is stable, so the second text must match the
  // first byte for byte.
  EXPECT_EQ(compact(*back), text);

  std::string pretty;
  s.write_json_pretty(pretty);
  auto from_pretty = TasScore::from_json_text(pretty);
  ASSERT_TRUE(from_pretty) << from_pretty.error().chained();
  EXPECT_EQ(*from_pretty, s);
  EXPECT_TRUE(pretty.starts_with("{\n  \"score\": 100.0,\n  \"raw_tas\": 100.0,\n"));
}

// JSON has no notation for infinity, so the entry becomes null in both the tree and the text, and
// its key stays. The entries are given out of order to show that the map sorts them.
TEST(TasScoreRecord, NonFiniteNormalisedValueIsNullOnlyThere) {
  TasScore s;
  s.metric_normalised = {{"vdi", kTasInf}, {"cce", 0.4}};
  const JsonValue v = s.to_json_value();
  EXPECT_TRUE(v["metric_normalised"]["vdi"].is_null());
  EXPECT_EQ(v["metric_normalised"]["cce"].get<double>(), 0.4);
  EXPECT_NE(compact(s).find(R"("metric_normalised":{"cce":0.4,"vdi":null})"), std::string::npos);
}

TEST(TasScoreRecord, KeepsTheTextAsGiven) {
  // A repeated map key keeps the later value; a grade that disagrees with the
  // score is kept.
  JsonValue v = TasScore{}.to_json_value();
  v["score"] = 95.5;
  v["grade"] = "Poor";
  v.erase("metric_normalised");
  std::string text = json::to_compact_text(v);
  // The value tree holds one value per key, so the repeated vdi has to be spliced into the text.
  // Position 1 is just after the opening brace; the original metric_normalised was erased first so
  // that the record has that key once.
  text.insert(1, R"("metric_normalised":{"vdi":0.9,"cce":0.4,"vdi":0.8},)");
  auto s = TasScore::from_json_text(text);
  ASSERT_TRUE(s) << s.error().chained();
  EXPECT_EQ(s->score, 95.5);
  // By its score of 95.5 this record would be Excellent. Reading does not work the grade out
  // again.
  EXPECT_EQ(s->grade, Grade::Poor);
  EXPECT_NE(compact(*s).find(R"("metric_normalised":{"cce":0.4,"vdi":0.8})"), std::string::npos);
}

TEST(TasScoreRecord, ReadErrors) {
  // Array forms built from a default score's values in field order.
  const TasScore def;
  std::vector<std::string> values;
  {
    std::string obj = compact(def);
    JsonValue tree = def.to_json_value();
    // Values are fetched by name because walking the tree would yield byte order, while the array
    // form is read by position.
    for (const char* key : kKeysInFieldOrder) values.push_back(json::to_compact_text(tree[key]));
  }
  auto array_of = [&](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + values[i];
    return s + "]";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The length in an array error is the index of the first required field that is absent, not the
  // number of values given. With one value, raw_tas and task_value_score take defaults and grade,
  // at index 3, fails. With seven, metric_normalised defaults and srr, at index 8, fails. For
  // objects, the first missing field in field order is named, but a bad value met while reading is
  // reported before any missing field.
  const Case cases[] = {
      {"score only", array_of(1), "invalid length 3, expected struct TasScore with 22 elements"},
      {"up to avs", array_of(7), "invalid length 8, expected struct TasScore with 22 elements"},
      {"23 values", array_of(22).insert(array_of(22).size() - 1, ",1"), "trailing characters"},
      {"missing score first", text_without({"score", "grade", "srr"}), "missing field `score`"},
      {"missing csd last", text_without({"csd"}), "missing field `csd`"},
      {"display grade", R"({"score":1,"grade":"EXCELLENT"})",
       "unknown variant `EXCELLENT`, expected one of `Excellent`, `Good`, `Fair`, `Poor`"},
      {"not a record", R"("x")", R"(invalid type: string "x", expected struct TasScore)"},
  };
  for (const auto& c : cases) {
    auto s = TasScore::from_json_text(c.text);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().message().starts_with(c.message))
        << c.name << ": " << s.error().message();
  }
  // 21 values are complete: obs takes its default.
  auto complete = TasScore::from_json_text(array_of(21));
  ASSERT_TRUE(complete) << complete.error().chained();
  EXPECT_EQ(*complete, def);
}

}  // namespace
}  // namespace kf
