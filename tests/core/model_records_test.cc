// Report records: diff lines, anomalies, agent breakdowns, savings, cost
// projection, ingest quality, run manifest and instruction adherence. Reader
// faults with their positions, the keys the writers omit or always write, and
// golden compact and pretty text of fully populated records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/model/agent_breakdown.h"
#include "core/model/anomaly.h"
#include "core/model/cost_projection.h"
#include "core/model/diff.h"
#include "core/model/fix.h"
#include "core/model/fix_adherence.h"
#include "core/model/ingest_quality.h"
#include "core/model/manifest.h"
#include "core/model/savings.h"
#include "support/golden.h"
#include "support/record_text.h"

namespace kf {
namespace {

using ReadFn = std::string (*)(std::string_view);

// A row pairs an input with the reader it is meant for, as a pointer to an instance of read_error.
// Those instances share one function type, so a single table can cover different record types. The
// message is the full error text, or <ok> for input that must be accepted.
struct RecordsErrorCase {
  const char* name;
  ReadFn read;
  std::string input;
  std::string message;
};

using test::read_error;

// Golden files of these records live under tests/data/model.
void records_expect_golden(const std::string& name, const std::string& text) {
  // Takes finished text, for output that is not a single record or is wanted in one layout only:
  // the list of fixes and the pretty cost projection.
  test::expect_golden("model/" + name, text);
}

template <class T>
void check_golden(const std::string& name, const T& rec) {
  test::expect_golden_record("model/" + name, rec);
}

// Text by way of the value tree, whose keys come out in alphabetical order. The record's own
// writers keep field order, so a test of both routes needs two expected strings.
std::string tree_of(const auto& rec) { return json::to_compact_text(rec.to_json_value()); }

// --- fully populated records ------------------------------------------------------

Weights sample_weights() {
  // Filled by position, so two weights can be swapped without a compile error. The fourteen values
  // add up to 1.
  return Weights{0.12, 0.1, 0.1, 0.05, 0.06, 0.08, 0.07, 0.05, 0.04, 0.04, 0.03, 0.1, 0.06, 0.1};
}

// Filled by position: the fifth value is the zero-token share and the sixth the placeholder share.
// Shares are fractions, so 0.6 goes with the 60% in the warning, and the coverages 0.4 and 0.9 are
// what 0.6 and 0.1 leave of 1. The second warning holds quotation marks, which makes the golden
// text cover escaping.
IngestQuality sample_ingest_quality() {
  return IngestQuality{
      "claude_code",
      0.4,
      0.9,
      10,
      0.6,
      0.1,
      true,
      true,
      {"60% of parsed steps have zero token counts", "capture: transcript \"tail\" missing"}};
}

// Sets every optional field, so the golden text shows values where other tests here expect null.
// Each call builds a new object, which lets a test change one field freely.
RunManifest sample_manifest() {
  RunManifest m;
  // The hash, signature and key fields each repeat a different letter, so a writer that mixed up
  // two of them would not match the golden text.
  m.trace_sha256 = std::string(64, 'a');
  m.tool_version = "1.1.0";
  m.created_at = "2024-05-01T12:30:45.125+00:00";
  m.similarity_backend = "embeddings:text-embed-3";
  m.weights = sample_weights();
  m.weights_sha256 = std::string(64, 'b');
  m.threshold = 70.0;
  m.cost_per_million_tokens = 3.0;
  m.min_steps = 2;
  m.hermetic = false;
  m.baseline_tokens = 12000;
  m.historical_median_steps = 11.5;
  m.n_historical_sequences = 4;
  m.ingest_quality = sample_ingest_quality();
  m.signature = std::string(128, 'c');
  m.signing_key_pub = std::string(64, 'd');
  return m;
}

// Holds the eleven required members with neither a closing brace nor a trailing comma, so a test
// appends a brace, or a comma and further members. The text is 331 characters long and one
// expected column rests on that: the appended baseline_tokens member up to its last digit takes 29
// more, which gives column 360.
const std::string kManifestRequired =
    R"({"trace_sha256":"h","tool_version":"1.1.0","created_at":"t","similarity_backend":"bow",)"
    R"("weights":{"srr":1,"ldi":1,"tca":1,"rda":1,"isr":1,"tur":1,"cce":1,"dbo":1,"vdi":1,)"
    R"("shl":1,"ccr":1,"gar":1,"csd":1,"obs":1},"weights_sha256":"w","threshold":70,)"
    R"("cost_per_million_tokens":3,"min_steps":2,"hermetic":true,"n_historical_sequences":0)";
// One value for each of the fourteen weights; the fault table expects an array of thirteen to be
// refused. It takes 29 characters, so a different spelling here moves the columns expected for
// faults behind it in the manifest's array form.
const std::string kWeightsArray = "[1,1,1,1,1,1,1,1,1,1,1,1,1,1]";
// The first ten values of a manifest's array form.
const std::string kManifestArrayHead =
    R"(["h","1.1.0","t","bow",)" + kWeightsArray + R"(,"w",70.0,3.0,2,true)";

TEST(ModelRecords, GoldenTexts) {
  // The fixes cover all three risks and text that is hard to write: quotation marks inside a
  // string, a tab, a two-byte UTF-8 letter and a slash. None has step shares, so the golden files
  // hold no such key.
  const std::vector<Fix> fixes = {
      {FixType::ToolSchema,
       "search_docs",
       "Mark `query` as required in the tool schema",
       120,
       FixRisk::NeedsReview,
       {}},
      {FixType::TerminationGuard,
       "system_prompt",
       "Add to system prompt: \"Stop when the same tool call repeats twice.\"",
       4500,
       FixRisk::Dangerous,
       {}},
      {FixType::HedgeReduction,
       "system_prompt",
       "Tab\there, caf\xc3\xa9 / ok",
       0,
       FixRisk::Safe,
       {}},
  };
  records_expect_golden("fixes.compact.json", json::to_json_text(fixes));
  records_expect_golden("fixes.pretty.json", json::to_json_text_pretty(fixes));
  for (auto text : {json::to_json_text(fixes), json::to_json_text_pretty(fixes)}) {
    auto back = Fix::list_from_json_text(text);
    ASSERT_TRUE(back) << back.error().chained();
    EXPECT_EQ(*back, fixes);
  }

  check_golden("diff_line", DiffLine{DiffAction::Trim, 4, "tool_call", "Call search_docs",
                                     "Compress context: re-included 3 times", 900, 300});
  // The order is value, z-score, mean and standard deviation, and the numbers agree: (80.1 - 80.0)
  // / 0.01 gives 10.0.
  check_golden("anomaly", Anomaly{"tas_score", 80.1, 10.0, 80.0, 0.01});
  check_golden("agent_breakdown", AgentBreakdown{"planner", 7, 4200, 63.6, 71.25, "GOOD"});
  // The run count must be above zero and the flag true for their keys to reach the golden text. At
  // 0.003 dollars a run, 50000 runs give the 150.0 a month.
  check_golden("savings", SavingsEstimate{1000, 25.0, 0.003, 150.0, 0.7, 50000, true});
  check_golden("ingest_quality", sample_ingest_quality());
  check_golden("manifest", sample_manifest());
  // One of two addressed fixes improved, which gives the score 0.5. That is below the target 0.75,
  // so pass is false. Each delta is after minus before: 0.9 - 0.4 = 0.5 and 0.55 - 0.6 = -0.05.
  check_golden("iar", IarResult{0.5,
                                2,
                                1,
                                {{FixType::ToolSchema, true, 0.4, 0.9, 0.5},
                                 {FixType::GoalAnchor, false, 0.6, 0.55, -0.05}},
                                false,
                                0.75});
}

TEST(ModelRecords, CostProjectionPretty) {
  // Two traces, 1000 tokens with 250 saved and 3000 with 450 saved, priced at
  // 0.003 input and 0.015 output dollars per 1,000 tokens.
  const double price = (0.75 * 0.003 + 0.25 * 0.015) / 1000.0;
  // The totals follow from the two traces. The blended price is 0.006 dollars per 1,000 tokens, so
  // the 4000 tokens of both traces cost 0.024, and 50000 runs cost 1200. With 700 tokens saved,
  // 3300 remain, which gives 990. The difference of 210 times 12 months is 2520, and 700 of 4000
  // is 17.5%.
  CostProjection p;
  p.runs_per_month = 50000;
  p.current_monthly_usd = 1200.0;
  p.optimised_monthly_usd = 990.0;
  p.savings_monthly_usd = 210.0;
  p.savings_annual_usd = 2520.0;
  p.overall_waste_pct = 17.5;
  // Entry 0 is the worst by share, 25% against 15%, although entry 1 wastes more tokens, 450
  // against 250.
  p.worst_offender_index = 0;
  p.worst_offender_waste_pct = 25.0;
  p.per_agent = {{0, 1000, 250, 25.0, price * 1000, price * 750},
                 {1, 3000, 450, 15.0, price * 3000, price * 2550}};
  std::string pretty;
  p.write_json_pretty(pretty);
  records_expect_golden("cost_projection.pretty.json", pretty);

  // With no traces the worst offender is written as null, neither left out nor given as 0, which
  // would name the first trace. Whole floating-point amounts keep their .0, and an empty list
  // stays on one line.
  CostProjection empty;
  empty.runs_per_month = 50000;
  EXPECT_EQ(test::pretty(empty),
            "{\n"
            "  \"runs_per_month\": 50000,\n"
            "  \"current_monthly_usd\": 0.0,\n"
            "  \"optimised_monthly_usd\": 0.0,\n"
            "  \"savings_monthly_usd\": 0.0,\n"
            "  \"savings_annual_usd\": 0.0,\n"
            "  \"overall_waste_pct\": 0.0,\n"
            "  \"worst_offender_index\": null,\n"
            "  \"worst_offender_waste_pct\": 0.0,\n"
            "  \"per_agent\": []\n"
            "}");
}

// --- reader faults ----------------------------------------------------------------

const std::string kLineHead = R"({"action":"keep","step_id":1,"step_type":"reasoning",)";

// An array may end early only where the missing tail has defaults, and the length in the message
// is the position of the first element that is required but absent. The first four elements of
// ingest quality have defaults, so [] reports length 4, not 0. Five and six elements report 5 and
// 6, and seven are accepted because the last two have defaults again. A diff line has no such
// tail: its optional values must be given, if only as null.
TEST(ModelRecords, ReaderFaults) {
  // A default applies only to an absent key: null for format or monthly_runs is a wrong type,
  // while optional fields take it. A repeated justification fails at column 89, the end of the
  // second key, before its value is read. Missing keys come up at the closing brace in field
  // order, so an empty manifest names trace_sha256. In [[]] the outer array counts as the array
  // form of the record, and the inner one fails as the metric.
  const RecordsErrorCase cases[] = {
      // DiffLine
      {"diff action in upper case", read_error<DiffLine>, R"({"action":"Keep"})",
       "unknown variant `Keep`, expected one of `keep`, `delete`, `trim` at line 1 column 16"},
      {"diff action object form", read_error<DiffLine>,
       R"({"action":{"keep":null},"step_id":1,"step_type":"s","description":"d",)"
       R"("tokens_actual":3})",
       "<ok>"},
      {"diff array without optional values", read_error<DiffLine>,
       R"(["keep",1,"reasoning","d","why"])",
       "invalid length 5, expected struct DiffLine with 7 elements at line 1 column 32"},
      {"diff array with null optionals", read_error<DiffLine>,
       R"(["keep",1,"reasoning","d",null,3,null])", "<ok>"},
      {"diff missing tokens_actual", read_error<DiffLine>, kLineHead + R"("description":"d"})",
       "missing field `tokens_actual` at line 1 column 71"},
      {"diff duplicate optional key", read_error<DiffLine>,
       kLineHead + R"("justification":null,"justification":"x"})",
       "duplicate field `justification` at line 1 column 89"},
      {"diff tokens_suggested above u32", read_error<DiffLine>,
       kLineHead + R"("tokens_suggested":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 82"},
      // Anomaly
      {"anomaly std null", read_error<Anomaly>,
       R"({"metric":"srr","value":1,"z_score":2.5,"baseline_mean":0.5,"baseline_std":null})",
       "invalid type: null, expected f64 at line 1 column 79"},
      {"anomaly array of four", read_error<Anomaly>, R"(["srr",1.0,2.5,0.5])",
       "invalid length 4, expected struct Anomaly with 5 elements at line 1 column 19"},
      {"anomaly not a record", read_error<Anomaly>, "[[]]",
       "invalid type: sequence, expected a string at line 1 column 1"},
      // AgentBreakdown
      {"breakdown array of five", read_error<AgentBreakdown>, R"(["a",1,2,50.0,null])",
       "invalid length 5, expected struct AgentBreakdown with 6 elements at line 1 column 19"},
      {"breakdown missing share", read_error<AgentBreakdown>,
       R"({"agent_id":"a","total_steps":1,"total_tokens":2})",
       "missing field `token_share_pct` at line 1 column 49"},
      // SavingsEstimate
      {"savings array of four", read_error<SavingsEstimate>, "[1,2.0,3.0,4.0]",
       "invalid length 4, expected struct SavingsEstimate with 7 elements at line 1 column 15"},
      {"savings monthly_runs null", read_error<SavingsEstimate>,
       R"({"tokens_saved":1,"reduction_pct":1,"cost_saved_per_run_usd":1,)"
       R"("monthly_savings_usd":1,"latency_saved_seconds":1,"monthly_runs":null})",
       "invalid type: null, expected u32 at line 1 column 132"},
      {"savings assumed null", read_error<SavingsEstimate>,
       R"({"tokens_saved":1,"reduction_pct":1,"cost_saved_per_run_usd":1,)"
       R"("monthly_savings_usd":1,"latency_saved_seconds":1,"monthly_runs_assumed":null})",
       "invalid type: null, expected a boolean at line 1 column 140"},
      {"savings monthly_runs float", read_error<SavingsEstimate>, "[1,2.0,3.0,4.0,5.0,6.0]",
       "invalid type: floating point `6.0`, expected u32 at line 1 column 22"},
      // IngestQuality
      {"ingest empty array", read_error<IngestQuality>, "[]",
       "invalid length 4, expected struct IngestQuality with 9 elements at line 1 column 2"},
      {"ingest array of four", read_error<IngestQuality>, R"(["x",1.0,1.0,3])",
       "invalid length 4, expected struct IngestQuality with 9 elements at line 1 column 15"},
      {"ingest array of five", read_error<IngestQuality>, R"(["x",1.0,1.0,3,0.0])",
       "invalid length 5, expected struct IngestQuality with 9 elements at line 1 column 19"},
      {"ingest array of six", read_error<IngestQuality>, R"(["x",1.0,1.0,3,0.0,0.0])",
       "invalid length 6, expected struct IngestQuality with 9 elements at line 1 column 23"},
      {"ingest array of seven", read_error<IngestQuality>, R"(["x",1.0,1.0,3,0.0,0.0,false])",
       "<ok>"},
      {"ingest format null", read_error<IngestQuality>,
       R"({"format":null,"zero_token_pct":0,"placeholder_content_pct":0,"degraded":false})",
       "invalid type: null, expected a string at line 1 column 14"},
      {"ingest empty object", read_error<IngestQuality>, "{}",
       "missing field `zero_token_pct` at line 1 column 2"},
      {"ingest warning not a string", read_error<IngestQuality>,
       R"({"zero_token_pct":0,"placeholder_content_pct":0,"degraded":false,"warnings":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 78"},
      // RunManifest
      {"manifest empty object", read_error<RunManifest>, "{}",
       "missing field `trace_sha256` at line 1 column 2"},
      {"manifest without hash and hermetic", read_error<RunManifest>, R"({"tool_version":"1.1.0"})",
       "missing field `trace_sha256` at line 1 column 24"},
      {"manifest hermetic null", read_error<RunManifest>, R"({"hermetic":null})",
       "invalid type: null, expected a boolean at line 1 column 16"},
      {"manifest baseline above u32", read_error<RunManifest>,
       kManifestRequired + R"(,"baseline_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 360"},
      {"manifest weights missing one", read_error<RunManifest>,
       R"(["h","1.1.0","t","bow",[1,1,1,1,1,1,1,1,1,1,1,1,1]])",
       "invalid length 13, expected struct Weights with 14 elements at line 1 column 50"},
      {"manifest array of twelve", read_error<RunManifest>, kManifestArrayHead + ",null,null]",
       "invalid length 12, expected struct RunManifest with 16 elements at line 1 column 83"},
      {"manifest ingest quality of wrong kind", read_error<RunManifest>,
       kManifestArrayHead + R"(,null,null,0,"q"])",
       "invalid type: string \"q\", expected struct IngestQuality at line 1 column 88"},
      // FixAdherence and IarResult
      {"adherence without delta", read_error<FixAdherence>,
       R"({"fix_type":"tool_schema","improved":true,"before_score":1,"after_score":2})",
       "missing field `delta` at line 1 column 75"},
      {"iar without target", read_error<IarResult>,
       R"({"score":1,"addressed_count":1,"improved_count":1,"fix_adherence":[],"pass":true})",
       "missing field `target` at line 1 column 81"},
      {"iar adherence not a list", read_error<IarResult>, R"({"fix_adherence":{}})",
       "invalid type: map, expected a sequence at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.message) << c.name;
}

// --- what the writers leave out or always write ------------------------------------

TEST(ModelRecords, DiffLineWritesAbsentOptionalsAsNull) {
  // The input leaves out justification and tokens_suggested, which the object form allows; the
  // array form would need a null for each.
  auto line = DiffLine::from_json_text(kLineHead + R"("description":"d","tokens_actual":3})");
  ASSERT_TRUE(line) << line.error().chained();
  EXPECT_FALSE(line->justification);
  EXPECT_FALSE(line->tokens_suggested);
  EXPECT_EQ(test::compact(*line),
            R"({"action":"keep","step_id":1,"step_type":"reasoning","description":"d",)"
            R"("justification":null,"tokens_actual":3,"tokens_suggested":null})");
  EXPECT_EQ(tree_of(*line),
            R"({"action":"keep","description":"d","justification":null,"step_id":1,)"
            R"("step_type":"reasoning","tokens_actual":3,"tokens_suggested":null})");
  EXPECT_NE(test::pretty(*line).find("\"tokens_suggested\": null\n}"), std::string::npos);

  // Any step_type text is carried unchanged.
  line->step_type = "planner_step";
  auto back = DiffLine::from_json_text(test::compact(*line));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->step_type, "planner_step");
}

TEST(ModelRecords, KeptTokens) {
  struct Case {
    const char* name;
    DiffLine line;
    std::uint32_t kept;
  };
  // Keep counts tokens_actual, delete counts 0 and trim counts tokens_suggested. A trim without a
  // suggestion falls back to tokens_actual, so 40 stays 40 and no saving is claimed.
  const Case cases[] = {
      {"keep", {DiffAction::Keep, 1, "reasoning", "d", std::nullopt, 40, std::nullopt}, 40},
      {"delete", {DiffAction::Delete, 1, "reasoning", "d", "Loop: x", 40, 0}, 0},
      {"trim", {DiffAction::Trim, 1, "reasoning", "d", "Compress context: x", 40, 15}, 15},
      {"trim without suggestion",
       {DiffAction::Trim, 1, "reasoning", "d", "x", 40, std::nullopt},
       40},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_tokens(c.line), c.kept) << c.name;
}

TEST(ModelRecords, NonFiniteNumbersWriteNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // JSON has no number for infinity or NaN, so both writers put null in its place.
  Anomaly a{"srr", 0.5, 3.0, 0.2, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(
      test::compact(a),
      R"({"metric":"srr","value":0.5,"z_score":3.0,"baseline_mean":0.2,"baseline_std":null})");
  EXPECT_EQ(
      tree_of(a),
      R"({"baseline_mean":0.2,"baseline_std":null,"metric":"srr","value":0.5,"z_score":3.0})");
  // The loss is one way: baseline_std is a plain number, so the null just written is refused on
  // reading, and the record cannot be restored from its text.
  EXPECT_FALSE(Anomaly::from_json_text(test::compact(a)));

  // An optional f64 holding NaN reads back as none.
  RunManifest m = sample_manifest();
  m.historical_median_steps = nan;
  const std::string text = test::compact(m);
  EXPECT_NE(text.find(R"("historical_median_steps":null,)"), std::string::npos);
  EXPECT_NE(tree_of(m).find(R"("historical_median_steps":null,)"), std::string::npos);
  auto back = RunManifest::from_json_text(text);
  ASSERT_TRUE(back) << back.error().chained();
  EXPECT_FALSE(back->historical_median_steps);
}

TEST(ModelRecords, AgentBreakdownCarriesGradeText) {
  // The grade is free text and not an enumeration, so an unfamiliar word is carried through, even
  // beside a null score.
  auto b = AgentBreakdown::from_json_text(
      R"({"agent_id":"a","total_steps":3,"total_tokens":10,"token_share_pct":12.5,)"
      R"("tas_score":null,"grade":"poorish"})");
  ASSERT_TRUE(b) << b.error().chained();
  EXPECT_FALSE(b->tas_score);
  EXPECT_EQ(b->grade, "poorish");
  EXPECT_EQ(tree_of(*b),
            R"({"agent_id":"a","grade":"poorish","tas_score":null,"token_share_pct":12.5,)"
            R"("total_steps":3,"total_tokens":10})");
}

TEST(ModelRecords, SavingsLeavesOutOnlyZeroRunsAndFalseAssumption) {
  struct Case {
    const char* name;
    std::uint32_t runs;
    bool assumed;
    std::string tail;  // what follows latency_saved_seconds in compact text
  };
  // The two keys are left out independently, each by its own value: zero runs or a false flag. The
  // row with the flag alone shows it written with no run count beside it.
  const Case cases[] = {
      {"neither", 0, false, "}"},
      {"assumed alone", 0, true, R"(,"monthly_runs_assumed":true})"},
      {"runs alone", 50000, false, R"(,"monthly_runs":50000})"},
      {"both", 50000, true, R"(,"monthly_runs":50000,"monthly_runs_assumed":true})"},
  };
  for (const auto& c : cases) {
    // Non-finite amounts are written as null; nothing else is left out.
    SavingsEstimate s{0,      0.0,      std::numeric_limits<double>::quiet_NaN(), 0.0, 0.7,
                      c.runs, c.assumed};
    EXPECT_EQ(test::compact(s),
              R"({"tokens_saved":0,"reduction_pct":0.0,"cost_saved_per_run_usd":null,)"
              R"("monthly_savings_usd":0.0,"latency_saved_seconds":0.7)" +
                  c.tail)
        << c.name;
    const std::string pretty = test::pretty(s);
    // The closing quotation mark in the pattern keeps monthly_runs_assumed from matching. Without
    // it, the row with the flag alone would find the longer key and fail.
    EXPECT_EQ(pretty.find("monthly_runs\"") != std::string::npos, c.runs != 0) << c.name;
    EXPECT_EQ(pretty.find("monthly_runs_assumed") != std::string::npos, c.assumed) << c.name;
    const JsonValue tree = s.to_json_value();
    // Five keys are there in each row and each true condition adds one, so the row with both
    // expects 7.
    EXPECT_EQ(tree.size(), 5u + (c.runs != 0) + c.assumed) << c.name;
    EXPECT_EQ(tree.contains("monthly_runs"), c.runs != 0) << c.name;
    EXPECT_EQ(tree.contains("monthly_runs_assumed"), c.assumed) << c.name;
  }

  auto five = SavingsEstimate::from_json_text("[1,2.0,3.0,4.0,5.0]");
  ASSERT_TRUE(five) << five.error().chained();
  EXPECT_EQ(five->monthly_runs, 0u);
  EXPECT_FALSE(five->monthly_runs_assumed);
  auto seven = SavingsEstimate::from_json_text("[1,2.0,3.0,4.0,5.0,6,true]");
  ASSERT_TRUE(seven) << seven.error().chained();
  EXPECT_EQ(seven->monthly_runs, 6u);
  EXPECT_TRUE(seven->monthly_runs_assumed);
}

TEST(ModelRecords, IngestQualityDefaults) {
  // The shortest accepted object: these three keys are required, and the other six fall back to
  // empty text, zero, false or an empty list.
  auto q = IngestQuality::from_json_text(
      R"({"zero_token_pct":0.25,"placeholder_content_pct":0.0,"degraded":false})");
  ASSERT_TRUE(q) << q.error().chained();
  EXPECT_EQ(*q, (IngestQuality{"", 0.0, 0.0, 0, 0.25, 0.0, false, false, {}}));
  EXPECT_EQ(test::compact(*q),
            R"({"format":"","token_coverage":0.0,"content_coverage":0.0,"step_count":0,)"
            R"("zero_token_pct":0.25,"placeholder_content_pct":0.0,"degraded":false,)"
            R"("degraded_ingest":false,"warnings":[]})");
  EXPECT_TRUE(test::pretty(*q).ends_with(",\n  \"warnings\": []\n}")) << test::pretty(*q);
}

TEST(ModelRecords, ManifestOptionalFields) {
  // The closing brace alone completes the required members, so this is the smallest manifest, and
  // its five optional fields must come out as none.
  auto m = RunManifest::from_json_text(kManifestRequired + "}");
  ASSERT_TRUE(m) << m.error().chained();
  EXPECT_FALSE(m->baseline_tokens);
  EXPECT_FALSE(m->historical_median_steps);
  EXPECT_FALSE(m->ingest_quality);
  EXPECT_FALSE(m->signature);
  EXPECT_FALSE(m->signing_key_pub);
  const std::string text = test::compact(*m);
  // Compares from hermetic to the end, where the optional fields sit. They are written as null,
  // while n_historical_sequences between them is a plain number and stays 0.
  EXPECT_EQ(text.substr(text.find(R"("hermetic")")),
            R"("hermetic":true,"baseline_tokens":null,"historical_median_steps":null,)"
            R"("n_historical_sequences":0,"ingest_quality":null,"signature":null,)"
            R"("signing_key_pub":null})");
  EXPECT_EQ(m->to_json_value().size(), 16u);

  // Null is none for every optional field, those with a default included.
  auto nulls = RunManifest::from_json_text(
      kManifestRequired + R"(,"signature":null,"ingest_quality":null,"baseline_tokens":null})");
  ASSERT_TRUE(nulls) << nulls.error().chained();
  EXPECT_EQ(*nulls, *m);

  // The array form needs the two history values, and may end before the
  // last three fields.
  auto arr = RunManifest::from_json_text(kManifestArrayHead + ",null,null,0]");
  // Thirteen elements are enough: ten from the head, two nulls and the sequence count. With twelve
  // the count is missing, and the fault table expects an error.
  ASSERT_TRUE(arr) << arr.error().chained();
  EXPECT_FALSE(arr->baseline_tokens);
  EXPECT_FALSE(arr->historical_median_steps);
  EXPECT_FALSE(arr->ingest_quality);
  // All sixteen elements are given. The nested ingest quality is itself an array of seven that
  // ends at degraded, so a shortened array form also works inside another one.
  auto full = RunManifest::from_json_text(kManifestArrayHead +
                                          R"(,100,7.0,1,["x",1.0,1.0,3,0.5,0.5,true],"s","k"])");
  ASSERT_TRUE(full) << full.error().chained();
  EXPECT_EQ(full->baseline_tokens, 100u);
  EXPECT_EQ(full->historical_median_steps, 7.0);
  ASSERT_TRUE(full->ingest_quality);
  EXPECT_TRUE(full->ingest_quality->degraded);
  EXPECT_EQ(full->signing_key_pub, "k");
}

}  // namespace
}  // namespace kf
