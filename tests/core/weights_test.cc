/*
 * Pins down how the metric weights and the grade are read, written and validated. Weights are
 * written as JSON in a fixed field order, read back from an object or an array, and only then
 * checked by a separate validate() step, so a successful read does not mean usable values. The
 * built-in weights are the common starting point: the write tests compare their exact text, and
 * the validation tests edit a copy of them. Error cases run from tables and compare message text,
 * so wording and the order of checks are part of what is fixed here.
 */
#include "core/model/weights.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/analysis/tas.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "support/record_text.h"

namespace kf {
namespace {

// The expected text for both the direct write and the rewrite of reordered input. Zero weights
// keep their ".0", so a change in number formatting shows up here as well as a change of value or
// order.
constexpr std::string_view kBuiltinCompact =
    R"({"srr":0.17,"ldi":0.13,"tca":0.13,"rda":0.1,"isr":0.1,"tur":0.0,"cce":0.1,)"
    R"("dbo":0.0,"vdi":0.0,"shl":0.0,"ccr":0.03,"gar":0.0,"csd":0.0,"obs":0.06})";

using test::compact;

// NaN compares false with everything, so a validation written only as "reject if less than zero"
// would let it through.
constexpr double kWeightsNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kWeightsInf = std::numeric_limits<double>::infinity();

TEST(Weights, BuiltinCompactTextIsTheHashedManifestForm) {
  const std::string text = compact(builtin_weights());
  EXPECT_EQ(text, kBuiltinCompact);
  EXPECT_EQ(text.size(), 146u);
  // The digest covers every byte, so a changed weight, key order or number format alters it. The
  // text comparison above shows what changed, which the digest alone could not.
  EXPECT_EQ(sha256_hex(text), "ee99b6b64c86a9952cbc689b1917e692d42be50df51aefa04ba6afabe9540f63");
}

TEST(Weights, PrettyTextKeepsFieldOrder) {
  std::string out;
  builtin_weights().write_json_pretty(out);
  EXPECT_TRUE(out.starts_with("{\n  \"srr\": 0.17,\n  \"ldi\": 0.13,\n")) << out;
  EXPECT_TRUE(out.ends_with(",\n  \"obs\": 0.06\n}")) << out;
}

// The value tree orders keys by name, unlike the text writers, which keep field order: "cce" comes
// first here, "srr" there. A weight of 0.0 must stay a float in the tree, or it would print as 0.
TEST(Weights, ValueTreeSortsKeysAndKeepsFloats) {
  const JsonValue v = builtin_weights().to_json_value();
  ASSERT_EQ(v.size(), 14u);
  EXPECT_EQ(v.begin().key(), "cce");
  EXPECT_TRUE(v["tur"].is_number_float());
  EXPECT_EQ(json::to_compact_text(v).substr(0, 31), R"({"cce":0.1,"ccr":0.03,"csd":0.0)");
}

// The input lists the keys in reverse, gives zeros as integers and adds a nested unknown key, yet
// it must equal the built-in weights and print the same text.
TEST(Weights, ReadsAnyKeyOrderDropsUnknownKeysAndWritesFieldOrder) {
  const std::string text =
      R"({"obs":0.06,"csd":0,"gar":0,"ccr":0.03,"shl":0,"vdi":0,"dbo":0,"cce":0.1,)"
      R"("tur":0,"isr":0.1,"rda":0.1,"tca":0.13,"ldi":0.13,"srr":0.17,"note":[1,{"x":null}]})";
  auto w = Weights::from_json_text(text);
  ASSERT_TRUE(w) << w.error().chained();
  EXPECT_EQ(*w, builtin_weights());
  EXPECT_EQ(compact(*w), kBuiltinCompact);
}

TEST(Weights, ArrayFormTakesValuesInFieldOrder) {
  auto w = Weights::from_json_text("[1,2,3,4,5,6,7,8,9,10,11,12,13,14]");
  ASSERT_TRUE(w) << w.error().chained();
  EXPECT_EQ(w->srr, 1.0);
  EXPECT_EQ(w->rda, 4.0);
  EXPECT_EQ(w->tur, 6.0);
  EXPECT_EQ(w->obs, 14.0);
  // Integers read as doubles and are written back with ".0".
  EXPECT_EQ(compact(*w).substr(0, 21), R"({"srr":1.0,"ldi":2.0,)");
}

// Reading accepts -1 and an all-zero set; rejecting them is left to validate().
TEST(Weights, ValuesAreNotRangeCheckedOnRead) {
  auto negative = Weights::from_json_text(
      R"({"srr":0,"ldi":0,"tca":0,"rda":0,"isr":-1,"tur":0,"cce":0,"dbo":0,"vdi":0,)"
      R"("shl":0,"ccr":0,"gar":0,"csd":0,"obs":0})");
  ASSERT_TRUE(negative) << negative.error().chained();
  EXPECT_EQ(negative->isr, -1.0);
  auto zero = Weights::from_json_text("[0,0,0,0,0,0,0,0,0,0,0,0,0,0]");
  ASSERT_TRUE(zero) << zero.error().chained();
  // A default-constructed Weights is all zeros, which the "all zero" validation case also relies
  // on.
  EXPECT_EQ(*zero, Weights{});
}

TEST(Weights, ReadErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The order of checks decides several messages. A repeated key is reported before the other
  // missing fields, and a null element before the short length. Fifteen elements give "trailing
  // characters" because the reader stops after the fourteenth value.
  const Case cases[] = {
      {"missing ldi and obs reports ldi",
       R"({"srr":0,"tca":0,"rda":0,"isr":0,"tur":0,"cce":0,"dbo":0,"vdi":0,"shl":0,)"
       R"("ccr":0,"gar":0,"csd":0})",
       "missing field `ldi`"},
      {"duplicate srr", R"({"srr":0,"srr":0})", "duplicate field `srr`"},
      {"thirteen elements", "[0,0,0,0,0,0,0,0,0,0,0,0,0]",
       "invalid length 13, expected struct Weights with 14 elements"},
      {"fifteen elements", "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]", "trailing characters"},
      {"not a record", "7", "invalid type: integer `7`, expected struct Weights"},
      {"null weight", "[null]", "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) {
    auto w = Weights::from_json_text(c.text);
    ASSERT_FALSE(w) << c.name;
    // Only the start is compared, because the message goes on with a position; the next check
    // looks for that position without fixing the column.
    EXPECT_EQ(w.error().message().substr(0, c.message.size()), c.message) << c.name;
    EXPECT_NE(w.error().message().find(" at line 1 column "), std::string::npos) << c.name;
  }
}

TEST(WeightsValidate, BuiltinAndNegativeZeroPass) {
  EXPECT_TRUE(builtin_weights().validate());
  Weights w = builtin_weights();
  // Negative zero equals zero in floating point, so it meets the ">= 0" rule.
  w.gar = -0.0;
  EXPECT_TRUE(w.validate());
  // The weights need not add up to 1. The comparison allows a few units of rounding, since most of
  // these decimals have no exact binary form.
  EXPECT_DOUBLE_EQ(w.srr + w.ldi + w.tca + w.rda + w.isr + w.tur + w.cce + w.dbo + w.vdi + w.shl +
                       w.ccr + w.gar + w.csd + w.obs,
                   0.82);
}

TEST(WeightsValidate, ReportsTheFirstFaultInMetricOrder) {
  struct Case {
    const char* name;
    void (*edit)(Weights&);
    std::string message;
  };
  const Case cases[] = {
      {"NaN ldi", [](Weights& w) { w.ldi = kWeightsNaN; },
       "weight 'ldi' must be a finite value >= 0, got NaN"},
      // Both fail; the first in metric order is reported.
      {"tur -1 before gar NaN",
       [](Weights& w) {
         w.gar = kWeightsNaN;
         w.tur = -1.0;
       },
       "weight 'tur' must be a finite value >= 0, got -1"},
      // Field order puts rda before tur; metric order puts tur first.
      {"tur before rda",
       [](Weights& w) {
         w.rda = -2.5;
         w.tur = kWeightsInf;
       },
       "weight 'tur' must be a finite value >= 0, got inf"},
      {"-inf obs", [](Weights& w) { w.obs = -kWeightsInf; },
       "weight 'obs' must be a finite value >= 0, got -inf"},
      {"tiny negative in plain form", [](Weights& w) { w.csd = -1e-7; },
       "weight 'csd' must be a finite value >= 0, got -0.0000001"},
      {"all zero", [](Weights& w) { w = Weights{}; },
       "weights sum to zero: at least one metric weight must be positive"},
      {"sum overflows",
       [](Weights& w) {
         // Each value is finite by itself, but their sum, 2e308, is beyond the largest double
         // (about 1.8e308) and becomes infinite. This needs a check on the sum after the checks on
         // single weights.
         w.srr = 1e308;
         w.ldi = 1e308;
       },
       "weights sum is not finite: the metric weights must have a finite sum"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy of valid weights, so the fault reported can come only from its
    // own edit.
    Weights w = builtin_weights();
    c.edit(w);
    auto s = w.validate();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().chained(), c.message) << c.name;
  }
}

TEST(Grade, JsonTextsAndDisplayForm) {
  struct Case {
    Grade grade;
    std::string_view json;
    std::string_view shown;
  };
  const Case cases[] = {{Grade::Excellent, "Excellent", "EXCELLENT"},
                        {Grade::Good, "Good", "GOOD"},
                        {Grade::Fair, "Fair", "FAIR"},
                        {Grade::Poor, "Poor", "POOR"}};
  for (const auto& c : cases) {
    EXPECT_EQ(json::enum_text(c.grade), c.json);
    EXPECT_EQ(display(c.grade), c.shown);
    // The enum text has no quotes, so they are added here to make a JSON string.
    auto read = json::from_json_text<Grade>("\"" + std::string(c.json) + "\"");
    ASSERT_TRUE(read) << c.json;
    EXPECT_EQ(*read, c.grade);
  }
}

TEST(Grade, ReadForms) {
  // A variant may also be written as an object with the variant as its key and null as its value.
  auto unit = json::from_json_text<Grade>(R"({"Fair": null})");
  ASSERT_TRUE(unit) << unit.error().chained();
  EXPECT_EQ(*unit, Grade::Fair);
  const std::string alternatives = "expected one of `Excellent`, `Good`, `Fair`, `Poor`";
  // Names are case-sensitive, so the display form "EXCELLENT" cannot be read back as a grade.
  for (const char* text : {"\"EXCELLENT\"", "\"good\""}) {
    auto g = json::from_json_text<Grade>(text);
    ASSERT_FALSE(g) << text;
    EXPECT_NE(g.error().message().find("unknown variant `"), std::string::npos) << text;
    EXPECT_NE(g.error().message().find(alternatives), std::string::npos) << text;
  }
  auto number = json::from_json_text<Grade>("3");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message().substr(0, 14), "expected value");
}

}  // namespace
}  // namespace kf
