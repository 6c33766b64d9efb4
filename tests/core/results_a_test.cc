// Metric result records of SRR, LDI, TCA, TUR, CCE, ISR and RDA: reader faults,
// accepted forms, the written bytes and the value tree.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/json/json_reader.h"
#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/json/value_tree.h"
#include "core/results/cce_result.h"
#include "core/results/isr_result.h"
#include "core/results/ldi_result.h"
#include "core/results/rda_result.h"
#include "core/results/srr_result.h"
#include "core/results/tca_result.h"
#include "core/results/tur_result.h"
#include "support/golden.h"
#include "support/record_text.h"

namespace kf {
namespace {

using test::compact;
using test::pretty;
using test::read_error;

// Reads the whole text and writes the record back in compact text.
template <class T>
std::string reread(std::string_view text) {
  // A refused text comes back as the reader's own message instead of ending the test, so a wrongly
  // refused case shows its reason and column in the failed comparison.
  auto v = json::from_json_text<T>(text);
  if (!v) return v.error().chained();
  // The record is written from its fields, so the result has the writer's key order, spacing and
  // number layout, whatever form the input had.
  return compact(*v);
}

// One row of a text table. `run` is a plain function pointer, so rows for different record types
// can share one array: `read_error<T>` and `reread<T>` both take a text and return a text once T
// is fixed. `name` serves only to label a failure.
struct TextCase {
  const char* name;
  std::string (*run)(std::string_view);
  std::string input;
  std::string expected;
};

// ---------------------------------------------------------------------------
// Fully populated instances, one per top-level record.

SrrResult full_srr() {
  // The numbers agree with one another: 3 redundant steps of 7 give 42.857 percent, rounded to
  // 42.9, and that lies above the target of 15, hence `pass` is false. They are plain literals,
  // and the golden text holds the same values, so a change here needs the same change there.
  SrrResult r;
  r.score = 42.9;
  // The elements are filled by position: step_a, step_b, similarity, confidence. The three pairs
  // take one confidence level each, so the golden text shows all three names.
  r.redundant_steps = {{2, 5, 0.91, Confidence::High},
                       {3, 6, 0.6, Confidence::Medium},
                       {1, 7, 0.85, Confidence::Low}};
  r.redundant_count = 3;
  r.total_steps = 7;
  r.pass = false;
  r.target = 15.0;
  return r;
}

// Four loops against 12 steps give the 0.333 score, which lies above the warning threshold of 0.1,
// so `pass` is false.
LdiResult full_ldi() {
  LdiResult r;
  r.score = 0.333;
  // Each loop is a list of step ids, a length and a type. The four rows use four different types,
  // so the golden text covers every loop type name, and each length equals the number of ids
  // listed. The longest, 4, is also the value of `max_cycle_length`.
  r.loops = {{{2, 4, 6}, 3, LoopType::StateHash},
             {{7, 8, 9, 10}, 4, LoopType::CycleDetect},
             {{11, 12, 13}, 3, LoopType::ParametricRepeat},
             {{1}, 1, LoopType::ToolRepeat}};
  r.max_cycle_length = 4;
  r.total_steps = 12;
  r.pass = false;
  r.warning_threshold = 0.1;
  return r;
}

// Five good first attempts out of seven calls give 71.4 percent, below the target of 85, and the
// two remaining calls are the two misfires listed.
TcaResult full_tca() {
  TcaResult r;
  r.score = 71.4;
  // The first misfire exercises string escaping: a tab, the control byte 0x01, a two-byte UTF-8
  // letter and a slash in the tool name, then quotes and a newline in the error. The slash also
  // ends the hex escape before it, which would otherwise swallow a following hex digit. The second
  // misfire has both optional fields unset and an empty tool name, so null and the empty string
  // stand side by side in one text.
  r.misfires = {{3, 4u, "bash\t\x01\xc3\xa9/x", "exit 1: \"no such file\"\n", 420},
                {9, std::nullopt, "", std::nullopt, 57}};
  r.successful_first_attempts = 5;
  r.total_tool_calls = 7;
  r.pass = false;
  r.target = 85.0;
  return r;
}

// Useful and wasted tokens add up to the total, 2500 + 1500 = 4000, and 2500 / 4000 is the score
// of 0.625, short of the 0.7 target.
TurResult full_tur() {
  TurResult r;
  r.score = 0.625;
  r.useful_tokens = 2500;
  r.total_tokens = 4000;
  r.wasted_tokens = 1500;
  r.pass = false;
  r.target = 0.7;
  return r;
}

CceResult full_cce() {
  CceResult r;
  r.score = 0.788;
  r.total_input_tokens = 3200;
  r.duplicate_tokens = 678;
  r.bloated_steps = {{4, 57.0, 399}, {6, 100.0, 279}};
  r.pass = true;
  r.target = 0.6;
  return r;
}

// Six novel steps of eight give 75 percent, under the target of 80, and the other two steps are
// the ones listed. A novelty of exactly 0.0 is included, to be written as a float and not as a
// bare 0.
IsrResult full_isr() {
  IsrResult r;
  r.score = 75.0;
  r.steps_with_novel_info = 6;
  r.total_steps = 8;
  r.low_novelty_steps = {{3, 0.05}, {7, 0.0}};
  r.pass = false;
  r.target = 80.0;
  return r;
}

// `expected_steps` is a double with a fraction while `actual_steps` is an integer, so two similar
// members must keep different number kinds. The baseline flag is set to true, which differs from
// its default and would reveal a writer that skipped it.
RdaResult full_rda() {
  RdaResult r;
  r.score = 0.8;
  r.classified_complexity = Complexity::Expert;
  r.expected_steps = 6.3;
  r.actual_steps = 5;
  r.uses_historical_baseline = true;
  r.pass = true;
  r.target = 0.75;
  return r;
}

// Compact and pretty text match the golden files byte for byte, both read back
// to the same record, and the value tree holds the same members and number
// kinds as the compact text (printed from a tree, both sort their keys).
template <class T>
void results_a_expect_golden(const std::string& name, const T& rec) {
  // Seven record types go through this one function, so the name is attached to each failure
  // raised below, including those inside the golden helper.
  SCOPED_TRACE(name);
  test::expect_golden_record("results/" + name, rec);
  const std::string c = compact(rec);
  json::Reader r(c);
  // The compact text is parsed without a record type, which gives a tree built only from what the
  // text says, independent of `to_json_value`.
  auto tree = r.read_any();
  // A failed parse leaves no tree to dereference, so the function stops here. The assertion
  // returns from this helper alone, which must therefore return void, and the caller still goes on
  // to its next record.
  ASSERT_TRUE(tree) << tree.error().chained();
  // Comparing printed text also catches a wrong number kind: a score of 75.0 stored as an integer
  // would print as 75. Both sides are trees, so the order in which the record writes its keys
  // plays no part.
  EXPECT_EQ(json::to_compact_text(rec.to_json_value()), json::to_compact_text(*tree));
}

// The first argument is both the golden file's name under "results/" and the trace label.
TEST(ResultsA, GoldenTexts) {
  results_a_expect_golden("srr_result", full_srr());
  results_a_expect_golden("ldi_result", full_ldi());
  results_a_expect_golden("tca_result", full_tca());
  results_a_expect_golden("tur_result", full_tur());
  results_a_expect_golden("cce_result", full_cce());
  results_a_expect_golden("isr_result", full_isr());
  results_a_expect_golden("rda_result", full_rda());
}

// ---------------------------------------------------------------------------
// Reader faults

TEST(ResultsA, ReaderFaults) {
  // The shared openings count towards the expected columns. This one is 31 characters long, so in
  // the row that appends "[5]}" the 5 stands at column 33, the column in the message. Any edit to
  // an opening shifts the columns of the rows built on it.
  const std::string srr_head = R"({"score":0.0,"redundant_steps":)";
  // This opening is 21 characters long. In the row that appends "{}}" the brace stands at column
  // 22 but the fault says 21: the wrong kind of value is noticed before the brace is consumed. In
  // the trailing comma row the fault points at the closing bracket after the comma, column 44.
  const std::string ldi_head = R"({"score":0.0,"loops":)";
  // Neither optional key is present here. With just a tool name added, the fault names
  // `wasted_tokens`, which shows that a missing `retry_step` or `error` is no fault in object
  // form.
  const std::string misfire_head = R"({"failed_step":3,)";
  // Reading stops at the first fault, so many inputs are cut short on purpose: {"actual_steps":-1}
  // reports the negative number and not the absent members. A missing field is found at the
  // closing brace, a duplicate at the end of the second key before its value is read. A short
  // array gives "invalid length", a long one "trailing characters" at the surplus element. Array
  // form needs its optional elements too, as "[3]" shows. Enumerations take a string or a one-key
  // object holding null, so a bare null or number gives "expected value".
  const TextCase cases[] = {
      // Shape of SRR records.
      {"srr missing target", read_error<SrrResult>,
       srr_head + R"([],"redundant_count":0,"total_steps":0,"pass":true})",
       "missing field `target` at line 1 column 82"},
      {"pair missing confidence", read_error<SrrRedundantPair>,
       R"({"step_a":1,"step_b":2,"similarity":0.9})",
       "missing field `confidence` at line 1 column 40"},
      {"pair duplicate step_a", read_error<SrrRedundantPair>,
       R"({"step_a":1,"step_a":1,"step_b":2})", "duplicate field `step_a` at line 1 column 20"},
      {"srr array of five", read_error<SrrResult>, "[0.0,[],0,0,true]",
       "invalid length 5, expected struct SrrResult with 6 elements at line 1 column 17"},
      {"pair array of three", read_error<SrrRedundantPair>, "[1,2,0.9]",
       "invalid length 3, expected struct SrrRedundantPair with 4 elements at line 1 column 9"},
      {"pair array one too long", read_error<SrrRedundantPair>, R"([1,2,0.9,"low",1])",
       "trailing characters at line 1 column 16"},
      {"srr not a record", read_error<SrrResult>, R"("x")",
       "invalid type: string \"x\", expected struct SrrResult at line 1 column 3"},
      {"pair element not a record", read_error<SrrResult>, srr_head + "[5]}",
       "invalid type: integer `5`, expected struct SrrRedundantPair at line 1 column 33"},
      {"confidence in upper case", read_error<SrrRedundantPair>,
       R"({"step_a":1,"step_b":2,"similarity":0.9,"confidence":"LOW"})",
       "unknown variant `LOW`, expected one of `high`, `medium`, `low` at line 1 column 58"},
      {"negative step_b", read_error<SrrRedundantPair>, R"({"step_a":1,"step_b":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {"whole float count", read_error<SrrResult>, srr_head + R"([],"redundant_count":3.0})",
       "invalid type: floating point `3.0`, expected u64 at line 1 column 55"},
      {"default-less pass given null", read_error<SrrResult>,
       srr_head + R"([],"redundant_count":0,"total_steps":0,"pass":null})",
       "invalid type: null, expected a boolean at line 1 column 81"},

      // LDI records.
      {"ldi array of five", read_error<LdiResult>, "[0.0,[],0,0,true]",
       "invalid length 5, expected struct LdiResult with 6 elements at line 1 column 17"},
      {"loops with trailing comma", read_error<LdiResult>, ldi_head + R"([[[1],1,"state_hash"],]})",
       "trailing comma at line 1 column 44"},
      {"loop type case differs", read_error<DetectedLoop>,
       R"({"step_ids":[1],"length":1,"loop_type":"State_hash"})",
       "unknown variant `State_hash`, expected one of `state_hash`, `tool_repeat`, "
       "`cycle_detect`, `parametric_repeat` at line 1 column 51"},
      {"loop type with a value", read_error<DetectedLoop>,
       R"({"step_ids":[1],"length":1,"loop_type":{"cycle_detect":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 56"},
      {"loop type null", read_error<DetectedLoop>,
       R"({"step_ids":[1],"length":1,"loop_type":null})", "expected value at line 1 column 40"},
      {"step id above u32", read_error<DetectedLoop>, R"({"step_ids":[4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {"negative step id", read_error<DetectedLoop>, R"({"step_ids":[-1]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 15"},
      {"float step id", read_error<DetectedLoop>, R"({"step_ids":[1.0]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 16"},
      {"negative length", read_error<DetectedLoop>, R"({"step_ids":[],"length":-4})",
       "invalid value: integer `-4`, expected u64 at line 1 column 26"},
      {"loop array of two", read_error<DetectedLoop>, "[[1],1]",
       "invalid length 2, expected struct DetectedLoop with 3 elements at line 1 column 7"},
      {"loop missing loop_type", read_error<DetectedLoop>, R"({"step_ids":[],"length":0})",
       "missing field `loop_type` at line 1 column 26"},
      {"loops not a list", read_error<LdiResult>, ldi_head + "{}}",
       "invalid type: map, expected a sequence at line 1 column 21"},

      // TCA records.
      {"tool name null", read_error<ToolMisfire>, misfire_head + R"("tool_name":null})",
       "invalid type: null, expected a string at line 1 column 33"},
      {"misfire missing wasted_tokens", read_error<ToolMisfire>,
       misfire_head + R"("tool_name":"t"})", "missing field `wasted_tokens` at line 1 column 33"},
      {"retry step above u32", read_error<ToolMisfire>,
       misfire_head + R"("retry_step":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {"retry step as text", read_error<ToolMisfire>, misfire_head + R"("retry_step":"4"})",
       "invalid type: string \"4\", expected u32 at line 1 column 33"},
      {"error not a text", read_error<ToolMisfire>, misfire_head + R"("error":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 30"},
      {"misfire array of four", read_error<ToolMisfire>, R"([3,null,"grep",null])",
       "invalid length 4, expected struct ToolMisfire with 5 elements at line 1 column 20"},
      {"misfire array needs the optional elements", read_error<ToolMisfire>, "[3]",
       "invalid length 1, expected struct ToolMisfire with 5 elements at line 1 column 3"},
      {"tca misfires null", read_error<TcaResult>, R"({"score":100.0,"misfires":null})",
       "invalid type: null, expected a sequence at line 1 column 30"},
      {"negative attempts", read_error<TcaResult>,
       R"({"score":100.0,"misfires":[],"successful_first_attempts":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 59"},
      {"tca missing pass", read_error<TcaResult>,
       R"({"score":100.0,"misfires":[],"successful_first_attempts":0,"total_tool_calls":0,)"
       R"("target":85.0})",
       "missing field `pass` at line 1 column 94"},
      {"tca array of five", read_error<TcaResult>, "[100.0,[],0,0,true]",
       "invalid length 5, expected struct TcaResult with 6 elements at line 1 column 19"},

      // TUR record.
      {"tokens above u32", read_error<TurResult>, R"({"score":1.0,"useful_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {"tur empty array", read_error<TurResult>, "[]",
       "invalid length 0, expected struct TurResult with 6 elements at line 1 column 2"},
      {"tur array one too long", read_error<TurResult>, "[1.0,0,0,0,true,0.35,7]",
       "trailing characters at line 1 column 22"},
      {"pass as text", read_error<TurResult>, R"({"pass":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {"tur duplicate score", read_error<TurResult>, R"({"score":1.0,"score" :1.0})",
       "duplicate field `score` at line 1 column 21"},

      // CCE records.
      {"bloat step array of two", read_error<ContextBloatStep>, "[4,57.0]",
       "invalid length 2, expected struct ContextBloatStep with 3 elements at line 1 column 8"},
      {"duplicate_pct null", read_error<ContextBloatStep>, R"({"step_id":4,"duplicate_pct":null})",
       "invalid type: null, expected f64 at line 1 column 33"},
      {"cce missing bloated_steps", read_error<CceResult>,
       R"({"score":1.0,"total_input_tokens":0,"duplicate_tokens":0,"pass":true,"target":0.6})",
       "missing field `bloated_steps` at line 1 column 82"},
      {"cce array of five", read_error<CceResult>, "[1.0,0,0,[],true]",
       "invalid length 5, expected struct CceResult with 6 elements at line 1 column 17"},

      // ISR records.
      {"novelty step array of one", read_error<LowNoveltyStep>, "[3]",
       "invalid length 1, expected struct LowNoveltyStep with 2 elements at line 1 column 3"},
      {"novelty out of range", read_error<LowNoveltyStep>, R"({"step_id":3,"novelty_score":1e400})",
       "number out of range at line 1 column 34"},
      {"isr missing low_novelty_steps", read_error<IsrResult>,
       R"({"score":100.0,"steps_with_novel_info":0,"total_steps":0,"pass":true,"target":80.0})",
       "missing field `low_novelty_steps` at line 1 column 83"},
      {"isr array of five", read_error<IsrResult>, "[100.0,0,0,[],true]",
       "invalid length 5, expected struct IsrResult with 6 elements at line 1 column 19"},

      // RDA record.
      {"complexity capitalised", read_error<RdaResult>,
       R"({"score":1.0,"classified_complexity":"Expert"})",
       "unknown variant `Expert`, expected one of `trivial`, `moderate`, `complex`, `expert` at "
       "line 1 column 45"},
      {"complexity in upper case", read_error<RdaResult>,
       R"({"score":1.0,"classified_complexity":"TRIVIAL"})",
       "unknown variant `TRIVIAL`, expected one of `trivial`, `moderate`, `complex`, `expert` "
       "at line 1 column 46"},
      {"complexity with a value", read_error<RdaResult>,
       R"({"classified_complexity":{"trivial":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 37"},
      {"complexity object with two keys", read_error<RdaResult>,
       R"({"classified_complexity":{"trivial":null,"expert":null}})",
       "expected value at line 1 column 40"},
      {"complexity as number", read_error<RdaResult>, R"({"classified_complexity":3})",
       "expected value at line 1 column 26"},
      {"negative actual_steps", read_error<RdaResult>, R"({"actual_steps":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {"rda array of six", read_error<RdaResult>, R"([1.0,"moderate",4.0,4,false,true])",
       "invalid length 6, expected struct RdaResult with 7 elements at line 1 column 33"},
      {"rda missing target", read_error<RdaResult>,
       R"({"score":1.0,"classified_complexity":"moderate","expected_steps":4.0,)"
       R"("actual_steps":4,"uses_historical_baseline":false,"pass":true})",
       "missing field `target` at line 1 column 131"},
      {"rda not a record", read_error<RdaResult>, "true",
       "invalid type: boolean `true`, expected struct RdaResult at line 1 column 4"},
  };
  // The messages are compared whole, position included. A mismatch does not end the loop, so one
  // run reports all differing rows by name.
  for (const auto& c : cases) EXPECT_EQ(c.run(c.input), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// Accepted forms, written back in compact text

TEST(ResultsA, AcceptedFormsWriteBack) {
  // Output follows the record's own key order even where the input order differs, as in the
  // tool_repeat row. Integers given for double members come back as floats, 85 as 85.0, and absent
  // optional keys come back as null. Unknown keys are skipped with their nested values; "Score"
  // counts as unknown because names are case-sensitive. Counts are kept as read: one pair with
  // `redundant_count` 9 stays 9, and one step id with length 5 stays 5. The step id 4294967295 is
  // the largest a u32 can hold.
  const TextCase cases[] = {
      {"empty ldi in array form", reread<LdiResult>, "[0.0,[],0,0,true,0.1]",
       R"({"score":0.0,"loops":[],"max_cycle_length":0,"total_steps":0,"pass":true,)"
       R"("warning_threshold":0.1})"},
      {"loop in array form", reread<DetectedLoop>, R"([[3,4,3,4],4,"cycle_detect"])",
       R"({"step_ids":[3,4,3,4],"length":4,"loop_type":"cycle_detect"})"},
      {"loop type object form, length not recomputed", reread<DetectedLoop>,
       R"({"step_ids":[1],"length":5,"loop_type":{ "cycle_detect" : null }})",
       R"({"step_ids":[1],"length":5,"loop_type":"cycle_detect"})"},
      {"tool_repeat and the largest step id", reread<DetectedLoop>,
       R"({"loop_type":"tool_repeat","length":1,"step_ids":[4294967295]})",
       R"({"step_ids":[4294967295],"length":1,"loop_type":"tool_repeat"})"},
      {"misfire without optional keys", reread<ToolMisfire>,
       R"({"failed_step":3,"tool_name":"grep","wasted_tokens":120})",
       R"({"failed_step":3,"retry_step":null,"tool_name":"grep","error":null,"wasted_tokens":120})"},
      {"misfire array form with nulls", reread<ToolMisfire>, R"([3,null,"",null,0])",
       R"({"failed_step":3,"retry_step":null,"tool_name":"","error":null,"wasted_tokens":0})"},
      {"misfire with retry and error", reread<ToolMisfire>, R"([3,4,"t","boom",9])",
       R"({"failed_step":3,"retry_step":4,"tool_name":"t","error":"boom","wasted_tokens":9})"},
      {"rda array form", reread<RdaResult>, R"([1.0,"moderate",4.0,4,false,true,0.75])",
       R"({"score":1.0,"classified_complexity":"moderate","expected_steps":4.0,"actual_steps":4,)"
       R"("uses_historical_baseline":false,"pass":true,"target":0.75})"},
      {"rda unknown key and object complexity", reread<RdaResult>,
       R"({"note":{"deep":[[[1]]]},"score":0.3,"classified_complexity":{"expert":null},)"
       R"("expected_steps":12,"actual_steps":40,"uses_historical_baseline":false,"pass":false,)"
       R"("target":0.75,"Score":"x"})",
       R"({"score":0.3,"classified_complexity":"expert","expected_steps":12.0,"actual_steps":40,)"
       R"("uses_historical_baseline":false,"pass":false,"target":0.75})"},
      {"srr counts kept as read", reread<SrrResult>, "[15.0,[[1,2,1,\"low\"]],9,20,false,15]",
       R"({"score":15.0,"redundant_steps":[{"step_a":1,"step_b":2,"similarity":1.0,)"
       R"("confidence":"low"}],"redundant_count":9,"total_steps":20,"pass":false,"target":15.0})"},
      {"cce array form", reread<CceResult>, "[1,0,0,[[2,85,3]],true,0.6]",
       R"({"score":1.0,"total_input_tokens":0,"duplicate_tokens":0,"bloated_steps":)"
       R"([{"step_id":2,"duplicate_pct":85.0,"duplicate_tokens":3}],"pass":true,"target":0.6})"},
      {"isr with whitespace everywhere", reread<IsrResult>,
       " [ 100 , 0 , 0 , [ [ 1 , 0.05 ] ] , true , 80 ] ",
       R"({"score":100.0,"steps_with_novel_info":0,"total_steps":0,"low_novelty_steps":)"
       R"([{"step_id":1,"novelty_score":0.05}],"pass":true,"target":80.0})"},
      {"tur target 0.35", reread<TurResult>, "[0.5,1,2,1,true,0.35]",
       R"({"score":0.5,"useful_tokens":1,"total_tokens":2,"wasted_tokens":1,"pass":true,)"
       R"("target":0.35})"},
      {"tca without tool calls", reread<TcaResult>, "[100,[],0,0,true,85]",
       R"({"score":100.0,"misfires":[],"successful_first_attempts":0,"total_tool_calls":0,)"
       R"("pass":true,"target":85.0})"},
  };
  // A reader message in place of the expected JSON in a failure means the input was refused, since
  // `reread` returns either one.
  for (const auto& c : cases) EXPECT_EQ(c.run(c.input), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// Writers

TEST(ResultsA, NumberLayoutInRecords) {
  // The rows sit on both sides of each switch between plain and exponent form: 1e15 is written out
  // in digits and 1e16 is not, 0.00001 stays plain and 0.000001 becomes 1e-6. Whole values keep
  // ".0" in plain form, and negative zero keeps its sign. JSON has no NaN or infinity, so those
  // become null.
  const struct {
    double score;
    const char* written;
  } cases[] = {
      {15.0, "15.0"},
      {0.1, "0.1"},
      {1e16, "1e16"},
      {2.5e20, "2.5e20"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {0.667, "0.667"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    // Only the score is set; the zeros and false in the expected text come from the record's
    // default member values.
    TurResult r;
    r.score = c.score;
    const std::string want = c.written;
    // The whole record is compared, so a number layout that disturbed the comma or the members
    // after it would show up as well.
    EXPECT_EQ(compact(r), R"({"score":)" + want +
                              R"(,"useful_tokens":0,"total_tokens":0,"wasted_tokens":0,)"
                              R"("pass":false,"target":0.0})")
        << c.written;
    // The prefix before the number is 13 characters: brace and newline make 2, the indent 2, the
    // quoted key 7, colon and space 2. For "0.1" the comparison thus covers 16 characters and
    // stops before the comma.
    EXPECT_EQ(pretty(r).substr(0, 13 + want.size()), "{\n  \"score\": " + want) << c.written;
    // The tree printer has to agree with the direct writers, including null for NaN and the
    // infinities. The temporary tree lives until the end of the statement, so its member is still
    // there while it is printed.
    EXPECT_EQ(json::to_compact_text(r.to_json_value()["score"]), want) << c.written;
  }
}

// `redundant_steps` stays empty to pin down that an empty list is written as [] on one line in
// pretty text, with no line break between the brackets.
TEST(ResultsA, PrettyLayoutOfEmptyListsAndNesting) {
  SrrResult srr;
  srr.total_steps = 1;
  srr.pass = true;
  srr.target = 15.0;
  EXPECT_EQ(compact(srr),
            R"({"score":0.0,"redundant_steps":[],"redundant_count":0,"total_steps":1,)"
            R"("pass":true,"target":15.0})");
  // At level 1 the record sits inside an enclosing object: its keys stand two
  // levels deep and its closing brace one level deep.
  EXPECT_EQ(pretty(srr, 1),
            "{\n"
            "    \"score\": 0.0,\n"
            "    \"redundant_steps\": [],\n"
            "    \"redundant_count\": 0,\n"
            "    \"total_steps\": 1,\n"
            "    \"pass\": true,\n"
            "    \"target\": 15.0\n"
            "  }");
  // Positional again: step ids, length, type. Two ids are the least that show both the comma
  // between elements and its absence after the last.
  DetectedLoop loop{{3, 4}, 2, LoopType::StateHash};
  // Without a level the text starts at the outer margin: keys are indented by two spaces and list
  // elements by four, each on its own line. No newline follows the closing brace.
  EXPECT_EQ(pretty(loop),
            "{\n"
            "  \"step_ids\": [\n"
            "    3,\n"
            "    4\n"
            "  ],\n"
            "  \"length\": 2,\n"
            "  \"loop_type\": \"state_hash\"\n"
            "}");
}

// ---------------------------------------------------------------------------
// Value trees

TEST(ResultsA, ValueTreeKeyOrderAndKinds) {
  // `pass` is not set here, so the false in the expected text is the default value.
  SrrResult srr;
  srr.score = 50.0;
  srr.redundant_steps = {{1, 2, 0.9, Confidence::High}};
  srr.redundant_count = 1;
  srr.total_steps = 2;
  srr.target = 15.0;
  // In the tree the keys come out sorted, at the top and inside the nested pair alike:
  // "confidence" precedes "step_a" although it is the pair's last member.
  EXPECT_EQ(
      json::to_compact_text(srr.to_json_value()),
      R"({"pass":false,"redundant_count":1,"redundant_steps":[{"confidence":"high",)"
      R"("similarity":0.9,"step_a":1,"step_b":2}],"score":50.0,"target":15.0,"total_steps":2})");
  // The same pair through the direct writer keeps its declared order. The two orders differ by
  // design, so text from a tree cannot be compared byte for byte with text from a record.
  EXPECT_EQ(compact(srr.redundant_steps[0]),
            R"({"step_a":1,"step_b":2,"similarity":0.9,"confidence":"high"})");

  // The counts and the misfire list stay at their defaults, so the checks below look at how zero
  // and empty values are stored.
  TcaResult tca;
  tca.score = 100.0;
  tca.target = 85.0;
  JsonValue v = tca.to_json_value();
  // 100.0 has no fraction but must stay a float in the tree; stored as an integer it would print
  // without ".0".
  EXPECT_TRUE(v["score"].is_number_float());
  // A count of zero is held as an unsigned number, the kind that matches its u64 field.
  EXPECT_TRUE(v["total_tool_calls"].is_number_unsigned());
  // An empty list becomes an empty array, not null and not a missing member.
  EXPECT_TRUE(v["misfires"].is_array() && v["misfires"].empty());

  // Both optional fields are unset. Their keys must still appear in the tree with null, as they do
  // in the compact text, so that the two forms list the same members.
  ToolMisfire misfire{7, std::nullopt, "t", std::nullopt, 1};
  EXPECT_EQ(
      json::to_compact_text(misfire.to_json_value()),
      R"({"error":null,"failed_step":7,"retry_step":null,"tool_name":"t","wasted_tokens":1})");

  RdaResult rda;
  rda.score = std::numeric_limits<double>::quiet_NaN();
  rda.classified_complexity = Complexity::Complex;
  JsonValue rv = rda.to_json_value();
  // Presence is checked before the value: the member must exist and hold null, which is different
  // from being left out. As an assertion it also keeps the lookup below from running on an absent
  // key.
  ASSERT_TRUE(rv.contains("score"));
  EXPECT_TRUE(rv["score"].is_null());
  // The enumeration is stored by its lower-case text, the same spelling the reader accepts, and
  // not as a number.
  EXPECT_EQ(rv["classified_complexity"], "complex");
  // Seven members, the same number the reader demands of an RdaResult in array form, so a NaN
  // score has not cost the record a key.
  EXPECT_EQ(rv.size(), 7u);

  // Through the generic inserter, as the score record nests it.
  JsonValue obj = JsonValue::object();
  // The record is turned into a tree of its own and placed under the key. The default LdiResult
  // shows that nothing is dropped for being zero, false or empty.
  json::insert_json_value_field(obj, "ldi", LdiResult{});
  EXPECT_EQ(json::to_compact_text(obj),
            R"({"ldi":{"loops":[],"max_cycle_length":0,"pass":false,"score":0.0,)"
            R"("total_steps":0,"warning_threshold":0.0}})");
}

// ---------------------------------------------------------------------------
// Matchers and enumeration texts

TEST(ResultsA, RdaMatchField) {
  // A known key gives its position in the record, the same order array form uses. Seven, one past
  // the last position, stands for no match. Matching is exact, so a capital letter, a trailing
  // space or an empty key all end there.
  const struct {
    const char* key;
    std::size_t index;
  } cases[] = {
      {"score", 0},
      {"classified_complexity", 1},
      {"expected_steps", 2},
      {"actual_steps", 3},
      {"uses_historical_baseline", 4},
      {"pass", 5},
      {"target", 6},
      {"Score", 7},
      {"score ", 7},
      {"", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(json::match_field<RdaResult>(c.key), c.index) << c.key;
}

TEST(ResultsA, VariantMatchersAndTexts) {
  // The matcher returns either a value or an error, so success is asserted before the value is
  // dereferenced below.
  auto loop = match_loop_type_variant("parametric_repeat");
  ASSERT_TRUE(loop);
  EXPECT_EQ(*loop, LoopType::ParametricRepeat);
  auto bad_loop = match_loop_type_variant("Tool_repeat");
  ASSERT_FALSE(bad_loop);
  EXPECT_EQ(bad_loop.error().chained(),
            "unknown variant `Tool_repeat`, expected one of `state_hash`, `tool_repeat`, "
            "`cycle_detect`, `parametric_repeat`");

  auto cx = match_complexity_variant("moderate");
  ASSERT_TRUE(cx);
  EXPECT_EQ(*cx, Complexity::Moderate);
  // The trailing space is neither trimmed nor ignored, and the backquotes in the message make it
  // visible.
  auto bad_cx = match_complexity_variant("expert ");
  ASSERT_FALSE(bad_cx);
  EXPECT_EQ(bad_cx.error().chained(),
            "unknown variant `expert `, expected one of `trivial`, `moderate`, `complex`, "
            "`expert`");

  // The opposite direction, from value to text. These spellings must equal the ones the matchers
  // accept, or a written record could not be read back.
  EXPECT_EQ(as_str(Confidence::Medium), "medium");
  EXPECT_EQ(as_str(Confidence::Low), "low");
  EXPECT_EQ(as_str(Complexity::Trivial), "trivial");
  EXPECT_EQ(as_str(LoopType::CycleDetect), "cycle_detect");
}

}  // namespace
}  // namespace kf
