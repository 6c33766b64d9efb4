// JSON forms of the DBO, VDI, SHL, CCR, GAR, CSD, OBS, AGF and TPE result
// records: golden compact and pretty text, reader faults with their
// positions, defaults of the keys a reader may miss, key matchers and value
// trees.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/results/agf_result.h"
#include "core/results/ccr_result.h"
#include "core/results/csd_result.h"
#include "core/results/dbo_result.h"
#include "core/results/gar_result.h"
#include "core/results/obs_result.h"
#include "core/results/shl_result.h"
#include "core/results/tpe_result.h"
#include "core/results/vdi_result.h"
#include "support/golden.h"
#include "support/record_text.h"

namespace kf {
namespace {

// NaN is unequal to itself, so a record holding it can't be checked with ==. The tests that use it
// look at the written text or ask the value tree for null.
constexpr double kResultsBNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kResultsBInf = std::numeric_limits<double>::infinity();

using test::compact;
using test::pretty;
using test::read_error;

// Reads a whole text through the record's own reader.
template <class R>
Result<R> parse(std::string_view text) {
  // The result must be tested before it is dereferenced. Callers assert on it first and print the
  // chained error, so a reader fault shows up as a message.
  return R::from_json_text(text);
}

// ---------------------------------------------------------------------------
// One fully populated instance of each top-level record.

DboResult sample_dbo() {
  // The counts and the list need not agree: two decisions stand beside four branch points, because
  // these tests only carry the record into JSON and back. The second reason holds double quotes,
  // which the writers must escape.
  DboResult r;
  r.score = 0.825;
  r.optimal_selections = 3;
  r.total_branch_points = 4;
  r.decisions = {
      {4, true, "search is on the lowest-token historical path (1200 tokens)"},
      {9, false, "Fetch \"v2\" was not called in the lowest-token historical path"},
  };
  r.cold_start = false;
  r.pass = true;
  r.target = 0.7;
  return r;
}

VdiResult sample_vdi() {
  VdiResult r;
  // All sixteen digits matter. A writer that rounded to fewer would produce text that reads back
  // as a different double, and the comparison with the sample would fail.
  r.score = 0.6666666666666666;
  // One step has both flags set and the other has neither, so mixing up a step's values with its
  // neighbour's changes the golden text.
  r.step_results = {{1, 0.0, 1, 1, true, true}, {2, 1.0, 0, 0, false, false}};
  r.low_density_steps = {1};
  r.entropy_low_steps = {1, 7};
  // Each entry is a pair of a phrase and its count, and JSON carries it as a two-element array
  // such as ["let me",2], not as an object with named keys.
  r.top_offenders = {{"certainly", 1}, {"let me", 2}};
  r.pass = true;
  r.target = 0.6;
  return r;
}

// Positional initialisation follows the member order: score, flagged sentences, total sentences,
// pass, target. One flagged sentence out of six gives 1/6. The two counts sit side by side, so
// swapping those members would still compile and silently change the sample.
ShlResult sample_shl() { return {0.16666666666666666, 1, 6, true, 0.2}; }

CcrResult sample_ccr() {
  CcrResult r;
  r.score = 0.25;
  // The first step goes from 40 tokens to 30, so its ratio is 10/40 = 0.25, and the second cuts
  // nothing. Together they give the 10 cuttable tokens below. The tiny values 0.00001 and 1e-6 are
  // there because a number writer must choose between decimal and exponent form for them, and the
  // golden text pins that choice.
  r.step_results = {{3, 40, 30, 0.25, 0.25, 0.0, 0.00001}, {4, 12, 12, 1e-6, 0.0, 1e-6, 0.0}};
  r.total_cuttable_tokens = 10;
  r.pass = true;
  r.target = 0.3;
  return r;
}

GarResult sample_gar() {
  GarResult r;
  r.score = 0.001;
  r.step_results = {{2, 1.0, false}, {5, 0.0, true}};
  r.low_advancement_steps = {5};
  // The field is an optional, so this stores a present zero. Code that tests the value instead of
  // its presence would turn it into null, and the golden text would no longer match.
  r.goal_step_id = 0;
  r.pass = false;
  r.target = 0.4;
  return r;
}

CsdResult sample_csd() {
  CsdResult r;
  r.score = 0.25;
  r.step_results = {{3, 4, 0.25, true}, {4, 7, 0.3, true}};
  // The pairs repeat the ids of the two steps above, both marked as high drift. The ids 4 and 7
  // show that a pair need not hold consecutive numbers.
  r.high_drift_pairs = {{3, 4}, {4, 7}};
  r.pass = false;
  r.target = 0.6;
  return r;
}

// Both counts hold the largest 32-bit unsigned value. Passing them through a signed 32-bit integer
// on the way out or in would change them. The score 1.0 is a whole double, which must keep its
// decimal point in the text.
ObsResult sample_obs() { return {1.0, 4294967295u, 4294967295u, true, 0.3}; }

AgfResult sample_agf() {
  AgfResult r;
  r.score = 0.75;
  r.action_grounding = 0.5;
  r.claim_grounding = 1.0;
  r.checked_literals = 6;
  // The bytes c3 a9 are one accented letter in UTF-8, and the tab after them has to be escaped
  // inside a JSON string. A hex escape in C++ takes in all hex digits that follow it, so be
  // careful when placing a letter from a to f or a digit directly after one.
  r.ungrounded = {{3, "/tmp/caf\xc3\xa9\tnotes.txt", "action_param"}, {8, "42", "claim"}};
  r.pass = true;
  r.target = 0.7;
  return r;
}

TpeResult sample_tpe() {
  TpeResult r;
  r.path_entropy = 0.811;
  // A negative value makes the sample cover the sign, which the other samples leave out.
  r.directedness = -0.5;
  r.focus_score = 0.547;
  r.action_entropy = 0.9182958340544896;
  r.advances = 3;
  r.stalls = 0;
  r.regresses = 1;
  r.distinct_actions = 2;
  // The default origin is NotApplicable, so a reader that forgot to store this field would leave a
  // different value and fail the read-back. The same holds for the counts that are not zero.
  r.goal_origin = GoalOrigin::FinalStep;
  r.high_drift = false;
  r.pass = true;
  r.target = 0.5;
  return r;
}

// Compares both texts with their golden files and reads each back to the
// same record.
template <class R>
void results_b_check_golden(const std::string& name, const R& rec) {
  // The prefix places the golden names of these records under one folder, so callers pass only the
  // bare record name.
  test::expect_golden_record("results/" + name, rec);
}

// The samples hold only finite numbers. A NaN or an infinity is written as null and could not read
// back to an equal record, so those values have tests of their own further down.
TEST(ResultRecordsB, GoldenTextReadsBack) {
  results_b_check_golden("dbo_result", sample_dbo());
  results_b_check_golden("vdi_result", sample_vdi());
  results_b_check_golden("shl_result", sample_shl());
  results_b_check_golden("ccr_result", sample_ccr());
  results_b_check_golden("gar_result", sample_gar());
  results_b_check_golden("csd_result", sample_csd());
  results_b_check_golden("obs_result", sample_obs());
  results_b_check_golden("agf_result", sample_agf());
  results_b_check_golden("tpe_result", sample_tpe());
}

// ---------------------------------------------------------------------------
// Reader faults.

TEST(ResultRecordsB, ReaderFaults) {
  // Each row pairs one reader with one bad text. Most rows give an incomplete record on purpose:
  // the reader stops at its first fault, so keys that would be missing later don't matter. In
  // {"total_words":-1} the negative number is reported, not the absent step_id.
  const struct {
    const char* name;
    // The wrapper gives readers of different record types one signature, so a single table can
    // hold them together.
    std::function<std::string(std::string_view)> read;
    // The text becomes a string_view through its terminating zero, so an input with an embedded
    // zero byte would be cut short here.
    const char* input;
    // The whole message is compared, position included. A missing key or a short array is reported
    // at the closing bracket: the six-element DBO array ends at column 23. An extra element is
    // reported where it starts, so the eighth DBO value gives column 28. A duplicate key is
    // reported at the end of the second key, before its value is read.
    const char* message;
  } cases[] = {
      // Record shape.
      {"dbo without cold_start", read_error<DboResult>,
       R"({"score":1.0,"optimal_selections":0,"total_branch_points":0,"decisions":[],)"
       R"("pass":true,"target":0.7})",
       "missing field `cold_start` at line 1 column 100"},
      {"dbo array of 6", read_error<DboResult>, "[1.0,0,0,[],false,true]",
       "invalid length 6, expected struct DboResult with 7 elements at line 1 column 23"},
      {"dbo array of 8", read_error<DboResult>, "[1.0,0,0,[],false,true,0.7,1]",
       "trailing characters at line 1 column 28"},
      {"dbo as number", read_error<DboResult>, "12",
       "invalid type: integer `12`, expected struct DboResult at line 1 column 2"},
      {"decision as number", read_error<DboResult>, R"({"score":1.0,"decisions":[3]})",
       "invalid type: integer `3`, expected struct BranchDecision at line 1 column 27"},
      {"decision array of 2", read_error<BranchDecision>, R"([4,true])",
       "invalid length 2, expected struct BranchDecision with 3 elements at line 1 column 8"},
      {"shl as text", read_error<ShlResult>, R"("x")",
       "invalid type: string \"x\", expected struct ShlResult at line 1 column 3"},
      {"shl null pass", read_error<ShlResult>,
       R"({"score":0.0,"flagged_sentences":0,"total_sentences":0,"pass":null,"target":0.2})",
       "invalid type: null, expected a boolean at line 1 column 66"},
      {"shl count 5.0", read_error<ShlResult>, R"({"flagged_sentences":5.0})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 24"},
      // VDI: top_offenders defaults when absent only; its entries are pairs.
      {"vdi null top_offenders", read_error<VdiResult>, R"({"top_offenders":null})",
       "invalid type: null, expected a sequence at line 1 column 21"},
      {"vdi array stops after entropy_low_steps", read_error<VdiResult>, "[1.0,[],[],[]]",
       "invalid length 5, expected struct VdiResult with 7 elements at line 1 column 14"},
      {"vdi offender of one element", read_error<VdiResult>, R"({"top_offenders":[["a"]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 23"},
      {"vdi offender of three elements", read_error<VdiResult>, R"({"top_offenders":[["a",1,2]]})",
       "trailing characters at line 1 column 26"},
      {"vdi offender as object", read_error<VdiResult>, R"({"top_offenders":[{"a":1}]})",
       "invalid type: map, expected a tuple of size 2 at line 1 column 18"},
      {"vdi offender count above u32", read_error<VdiResult>,
       R"({"top_offenders":[["a",4294967296]]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {"vdi step without entropy_flagged", read_error<VdiStepResult>,
       R"({"step_id":1,"score":1.0,"filler_count":0,"total_words":0,"low_density":false})",
       "missing field `entropy_flagged` at line 1 column 78"},
      {"vdi step negative words", read_error<VdiStepResult>, R"({"total_words":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      // CCR step: the three measures may be left out, the first four not.
      {"ccr step array of 3", read_error<CcrStepResult>, "[3,40,30]",
       "invalid length 3, expected struct CcrStepResult with 7 elements at line 1 column 9"},
      {"ccr step without ratio", read_error<CcrStepResult>,
       R"({"step_id":3,"original_tokens":40,"compressed_tokens":30})",
       "missing field `ratio` at line 1 column 57"},
      {"ccr step null wordlist_ratio", read_error<CcrStepResult>, R"({"wordlist_ratio":null})",
       "invalid type: null, expected f64 at line 1 column 22"},
      {"ccr array of 4", read_error<CcrResult>, "[0.0,[],0,true]",
       "invalid length 4, expected struct CcrResult with 5 elements at line 1 column 15"},
      // GAR: goal_step_id may be absent in the object form only.
      {"gar array of 5", read_error<GarResult>, "[1.0,[],[],null,true]",
       "invalid length 5, expected struct GarResult with 6 elements at line 1 column 21"},
      {"gar array without goal_step_id", read_error<GarResult>, "[1.0,[],[]]",
       "invalid length 3, expected struct GarResult with 6 elements at line 1 column 11"},
      {"gar negative goal_step_id", read_error<GarResult>, R"({"goal_step_id":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {"gar step array of 2", read_error<GarStepResult>, "[1,0.5]",
       "invalid length 2, expected struct GarStepResult with 3 elements at line 1 column 7"},
      // CSD pairs are arrays of exactly two u32.
      {"csd pair as object", read_error<CsdResult>, R"({"high_drift_pairs":[{"a":1}]})",
       "invalid type: map, expected a tuple of size 2 at line 1 column 21"},
      {"csd pair of one", read_error<CsdResult>, R"({"high_drift_pairs":[[3]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 24"},
      {"csd pair of three", read_error<CsdResult>, R"({"high_drift_pairs":[[3,4,5]]})",
       "trailing characters at line 1 column 27"},
      {"csd step array of 3", read_error<CsdStepResult>, "[3,4,0.25]",
       "invalid length 3, expected struct CsdStepResult with 4 elements at line 1 column 10"},
      {"csd duplicate score", read_error<CsdResult>, R"({"score":1.0,"score":1.0})",
       "duplicate field `score` at line 1 column 20"},
      // OBS and AGF.
      {"obs tokens above u32", read_error<ObsResult>, R"({"total_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {"agf array of 6", read_error<AgfResult>, "[1.0,null,null,0,[],true]",
       "invalid length 6, expected struct AgfResult with 7 elements at line 1 column 25"},
      {"agf without checked_literals", read_error<AgfResult>,
       R"({"score":1.0,"ungrounded":[],"pass":true,"target":0.7})",
       "missing field `checked_literals` at line 1 column 54"},
      {"agf negative checked_literals", read_error<AgfResult>, R"({"checked_literals":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {"literal step_id above u32", read_error<UngroundedLiteral>, R"({"step_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"literal array of 2", read_error<UngroundedLiteral>, R"([1,"x"])",
       "invalid length 2, expected struct UngroundedLiteral with 3 elements at line 1 column 7"},
      {"literal null kind", read_error<UngroundedLiteral>, R"({"kind":null})",
       "invalid type: null, expected a string at line 1 column 12"},
      // TPE.
      {"tpe without target", read_error<TpeResult>,
       R"({"path_entropy":0.0,"directedness":0.0,"focus_score":1.0,"action_entropy":0.0,)"
       R"("advances":0,"stalls":0,"regresses":0,"distinct_actions":0,)"
       R"("goal_origin":"not_applicable","high_drift":false,"pass":true})",
       "missing field `target` at line 1 column 199"},
      {"tpe array of 11", read_error<TpeResult>,
       R"([0.0,0.0,1.0,0.0,0,0,0,0,"not_applicable",false,true])",
       "invalid length 11, expected struct TpeResult with 12 elements at line 1 column 53"},
      {"tpe origin in other capitals", read_error<TpeResult>, R"({"goal_origin":"Final_step"})",
       "unknown variant `Final_step`, expected one of `task_goal`, `final_step`, "
       "`not_applicable` at line 1 column 27"},
      {"tpe origin object with true", read_error<TpeResult>,
       R"({"goal_origin":{"final_step":true}})",
       "invalid type: boolean `true`, expected unit at line 1 column 33"},
      {"tpe origin object with a second key", read_error<TpeResult>,
       R"({"goal_origin":{"final_step":null,"task_goal":null}})",
       "expected value at line 1 column 33"},
      {"tpe origin number", read_error<TpeResult>, R"({"goal_origin":3})",
       "expected value at line 1 column 16"},
      {"tpe origin object key not a string", read_error<TpeResult>, R"({"goal_origin":{1:null}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 17"},
      {"tpe negative advances", read_error<TpeResult>, R"({"advances":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {"tpe null high_drift", read_error<TpeResult>, R"({"high_drift":null})",
       "invalid type: null, expected a boolean at line 1 column 18"},
      {"tpe value after the record", read_error<TpeResult>,
       "[0.0,0.0,1.0,0.0,0,0,0,0,\"task_goal\",false,true,0.5] 1",
       "trailing characters at line 1 column 54"},
  };
  // EXPECT instead of ASSERT lets the remaining rows run after a failure, and the row's name
  // identifies the one that broke.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.message) << c.name;
}

// ---------------------------------------------------------------------------
// Defaults of the keys a reader may miss, and the keys always written.

TEST(ResultRecordsB, CcrStepMeasuresDefaultWhenAbsent) {
  // Only the first four keys are given, which is the least this record accepts. Leaving out ratio
  // as well is a fault, as the table above shows.
  auto obj = parse<CcrStepResult>(
      R"({"step_id":3,"original_tokens":40,"compressed_tokens":30,"ratio":0.25})");
  ASSERT_TRUE(obj) << obj.error().chained();
  // Comparing the whole record also checks that the four given values landed in their own members,
  // not just that the three others became zero.
  EXPECT_EQ(*obj, (CcrStepResult{3, 40, 30, 0.25, 0.0, 0.0, 0.0}));
  // The writer puts out the three measures even though the input had none, so reading a text and
  // writing it again need not give the same bytes.
  EXPECT_EQ(compact(*obj),
            R"({"step_id":3,"original_tokens":40,"compressed_tokens":30,"ratio":0.25,)"
            R"("wordlist_ratio":0.0,"gzip_excess":0.0,"ngram_repetition":0.0})");
  // The array form may stop after the fourth element for the same reason. Here position alone
  // decides the field, so only elements at the end can be left out.
  auto arr = parse<CcrStepResult>("[3,40,30,0.25]");
  ASSERT_TRUE(arr) << arr.error().chained();
  EXPECT_EQ(*arr, *obj);
  // With five elements the extra one goes to the next field in order, wordlist_ratio, and the rest
  // keep their default of zero.
  auto partial = parse<CcrStepResult>("[3,40,30,0.25,0.1]");
  ASSERT_TRUE(partial) << partial.error().chained();
  EXPECT_EQ(partial->wordlist_ratio, 0.1);
  EXPECT_EQ(partial->gzip_excess, 0.0);
}

TEST(ResultRecordsB, VdiTopOffendersDefaultsAndIsAlwaysWritten) {
  // The key is absent here, which gives an empty list. A null in its place is a fault, so a
  // producer with no offenders has to omit the key or write [].
  auto v = parse<VdiResult>(
      R"({"score":1.0,"step_results":[],"low_density_steps":[],"entropy_low_steps":[],)"
      R"("pass":true,"target":0.6})");
  ASSERT_TRUE(v) << v.error().chained();
  EXPECT_TRUE(v->top_offenders.empty());
  EXPECT_EQ(compact(*v),
            R"({"score":1.0,"step_results":[],"low_density_steps":[],"entropy_low_steps":[],)"
            R"("top_offenders":[],"pass":true,"target":0.6})");
  // The pretty form indents by two spaces and keeps an empty list as [] on one line, without a
  // line break between the brackets.
  EXPECT_EQ(pretty(*v),
            "{\n  \"score\": 1.0,\n  \"step_results\": [],\n  \"low_density_steps\": [],\n"
            "  \"entropy_low_steps\": [],\n  \"top_offenders\": [],\n  \"pass\": true,\n"
            "  \"target\": 0.6\n}");
  auto tree = v->to_json_value();
  // Presence is asserted before the key is indexed, so the two checks that follow look at a member
  // the tree really holds.
  ASSERT_TRUE(tree.contains("top_offenders"));
  EXPECT_TRUE(tree["top_offenders"].is_array());
  EXPECT_TRUE(tree["top_offenders"].empty());
}

TEST(ResultRecordsB, GarGoalStepIdAbsentWritesNull) {
  // The object form may omit goal_step_id, and the record then holds no value.
  auto g = parse<GarResult>(
      R"({"score":1.0,"step_results":[],"low_advancement_steps":[],"pass":true,"target":0.4})");
  ASSERT_TRUE(g) << g.error().chained();
  EXPECT_FALSE(g->goal_step_id.has_value());
  // An absent id is written as an explicit null, so the key is there whether or not a goal step is
  // known.
  EXPECT_EQ(compact(*g),
            R"({"score":1.0,"step_results":[],"low_advancement_steps":[],"goal_step_id":null,)"
            R"("pass":true,"target":0.4})");
  EXPECT_TRUE(g->to_json_value()["goal_step_id"].is_null());
  // The array form needs the null as a placeholder. Without it, true would fall into the
  // goal_step_id position and the later elements would each move up by one.
  auto arr = parse<GarResult>("[1.0,[],[],null,true,0.4]");
  ASSERT_TRUE(arr) << arr.error().chained();
  EXPECT_EQ(*arr, *g);
  // Step id 0 is a value, not an absence.
  g->goal_step_id = 0;
  // The comma in the searched text matters: it proves that the number ends after the 0, so a
  // longer number starting with 0 would not match.
  EXPECT_NE(compact(*g).find(R"("goal_step_id":0,)"), std::string::npos);
}

TEST(ResultRecordsB, AgfRatiosAbsentNullOrNotFinite) {
  const char* absent =
      R"({"score":1.0,"checked_literals":0,"ungrounded":[],"pass":true,"target":0.7})";
  // This text has two uses: it is one of the three inputs, and it is the exact output expected
  // from all of them.
  const char* nulls =
      R"({"score":1.0,"action_grounding":null,"claim_grounding":null,"checked_literals":0,)"
      R"("ungrounded":[],"pass":true,"target":0.7})";
  const char* array = "[1.0,null,null,0,[],true,0.7]";
  // The three spellings must lead to one state. An absent key, a null key and a null array element
  // each leave the optional empty, and the record then writes the same text.
  for (const char* text : {absent, nulls, array}) {
    auto a = parse<AgfResult>(text);
    ASSERT_TRUE(a) << text << ": " << a.error().chained();
    EXPECT_FALSE(a->action_grounding.has_value()) << text;
    EXPECT_FALSE(a->claim_grounding.has_value()) << text;
    EXPECT_EQ(compact(*a), nulls) << text;
  }
  // A present value that is not finite is written as null in all three forms
  // and reads back as none.
  AgfResult a;
  a.score = 0.5;
  // One ratio gets an infinity and the other a NaN, so both kinds of number that JSON cannot
  // express are covered in one record.
  a.action_grounding = kResultsBInf;
  a.claim_grounding = kResultsBNaN;
  const std::string text = compact(a);
  // Searching for both keys in one piece also checks that they are neighbours and in field order.
  EXPECT_NE(text.find(R"("action_grounding":null,"claim_grounding":null,)"), std::string::npos);
  EXPECT_NE(pretty(a).find("\"action_grounding\": null,\n  \"claim_grounding\": null,"),
            std::string::npos);
  auto tree = a.to_json_value();
  EXPECT_TRUE(tree["action_grounding"].is_null());
  EXPECT_TRUE(tree["claim_grounding"].is_null());
  // This round trip loses information by design. The record went in with two present values and
  // comes back with two empty optionals, so equality with the original is not asserted.
  auto back = parse<AgfResult>(text);
  ASSERT_TRUE(back) << back.error().chained();
  EXPECT_FALSE(back->action_grounding.has_value());
  EXPECT_FALSE(back->claim_grounding.has_value());
}

TEST(ResultRecordsB, UnknownKeysAreSkipped) {
  // Keys that differ from a field in case, by a trailing space or one byte are
  // skipped together with their value, however it nests.
  auto d = parse<DboResult>(
      R"({"Score":[[{"x":1}]],"score":0.5,"score ":1,"optimal_selections":0,"scorf":null,)"
      R"("total_branch_points":0,"decisions":[],"cold_start":true,"pass":false,"target":0.7})");
  ASSERT_TRUE(d) << d.error().chained();
  // The value 0.5 shows that neither neighbour was taken for the field: "Score" carries a nested
  // list and "score " carries 1. Had the key with the space matched, it would have been a
  // duplicate of score.
  EXPECT_EQ(d->score, 0.5);
  EXPECT_TRUE(d->cold_start);
}

// A matcher returns the key's position in field order, and the number of fields when nothing
// matches: 7 for DboResult, 12 for TpeResult. Adding or moving a field shifts these numbers. Near
// misses such as "top_offender" and "targets" are one byte shorter or longer than a real key, so a
// comparison of prefixes alone would fail here.
TEST(ResultRecordsB, KeyMatchers) {
  const struct {
    const char* name;
    // A plain function pointer is enough, since the matcher instances share one signature and
    // carry no state.
    std::size_t (*match)(std::string_view);
    const char* key;
    std::size_t index;
  } cases[] = {
      {"dbo first", json::match_field<DboResult>, "score", 0},
      {"dbo decisions", json::match_field<DboResult>, "decisions", 3},
      {"dbo last", json::match_field<DboResult>, "target", 6},
      {"dbo capital", json::match_field<DboResult>, "Score", 7},
      {"dbo trailing space", json::match_field<DboResult>, "score ", 7},
      {"vdi top_offenders", json::match_field<VdiResult>, "top_offenders", 4},
      {"vdi pass", json::match_field<VdiResult>, "pass", 5},
      {"vdi other", json::match_field<VdiResult>, "top_offender", 7},
      {"agf claim", json::match_field<AgfResult>, "claim_grounding", 2},
      {"agf ungrounded", json::match_field<AgfResult>, "ungrounded", 4},
      {"agf empty", json::match_field<AgfResult>, "", 7},
      {"ccr step ratio", json::match_field<CcrStepResult>, "ratio", 3},
      {"ccr step last", json::match_field<CcrStepResult>, "ngram_repetition", 6},
      {"ccr step other", json::match_field<CcrStepResult>, "Ratio", 7},
      {"tpe first", json::match_field<TpeResult>, "path_entropy", 0},
      {"tpe goal_origin", json::match_field<TpeResult>, "goal_origin", 8},
      {"tpe last", json::match_field<TpeResult>, "target", 11},
      {"tpe other", json::match_field<TpeResult>, "targets", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(c.match(c.key), c.index) << c.name;
}

// ---------------------------------------------------------------------------
// The path-entropy origin and the default records.

TEST(ResultRecordsB, GoalOriginReadsBothForms) {
  // The origin may be a bare string or an object whose single key is the variant name and whose
  // value is null. The rows also put blanks and a line break around the tokens.
  const struct {
    const char* input;
    GoalOrigin origin;
  } cases[] = {
      {R"("final_step")", GoalOrigin::FinalStep},
      {R"( {"final_step":null})", GoalOrigin::FinalStep},
      {"{ \"task_goal\" :\n null }", GoalOrigin::TaskGoal},
      {R"("not_applicable")", GoalOrigin::NotApplicable},
  };
  for (const auto& c : cases) {
    json::Reader r(c.input);
    auto o = read_goal_origin(r);
    ASSERT_TRUE(o) << c.input << ": " << o.error().chained();
    EXPECT_EQ(*o, c.origin) << c.input;
    // Reaching the end of the text proves that the object form consumed its closing brace. A
    // reader that stopped after the null would return the right origin but leave the brace for the
    // caller.
    EXPECT_TRUE(r.end_of_text()) << c.input;
  }
  // Both blanks are skipped before the end is noticed, hence column 2.
  json::Reader eof("  ");
  EXPECT_EQ(read_goal_origin(eof).error().chained(),
            "EOF while parsing a value at line 1 column 2");
  // The text stops right after the key, whose closing quote is character 13. The fault names the
  // object, not the value, because the object is already open.
  json::Reader open(R"({"final_step")");
  EXPECT_EQ(read_goal_origin(open).error().chained(),
            "EOF while parsing an object at line 1 column 13");
  // The blank after the key is skipped first, so the fault points at the n of null, character 15,
  // where the colon should have been.
  json::Reader colon(R"({"final_step" null})");
  EXPECT_EQ(read_goal_origin(colon).error().chained(), "expected `:` at line 1 column 15");
  // The variant reader is tried on its own with a leading blank, which it has to skip itself.
  json::Reader variant(R"( "task_goal")");
  ASSERT_TRUE(read_goal_origin_variant(variant));

  EXPECT_EQ(as_str(GoalOrigin::TaskGoal), "task_goal");
  EXPECT_EQ(to_json_value(GoalOrigin::NotApplicable), JsonValue("not_applicable"));
  JsonValue obj = JsonValue::object();
  insert_json_value_field(obj, GoalOrigin::TaskGoal);
  // The second insert replaces the first, so the object ends with one goal_origin key holding the
  // later value. The function supplies the key name, not the caller.
  insert_json_value_field(obj, GoalOrigin::FinalStep);
  EXPECT_EQ(json::to_compact_text(obj), R"({"goal_origin":"final_step"})");
}

TEST(ResultRecordsB, DefaultRecords) {
  // The path-entropy record a report holds when it has none.
  EXPECT_EQ(compact(TpeResult{}),
            R"({"path_entropy":0.0,"directedness":0.0,"focus_score":1.0,"action_entropy":0.0,)"
            R"("advances":0,"stalls":0,"regresses":0,"distinct_actions":0,)"
            R"("goal_origin":"not_applicable","high_drift":false,"pass":true,"target":0.5})");
  // The all-zero observation result of a score read without one.
  EXPECT_EQ(compact(ObsResult{}),
            R"({"score":0.0,"observation_tokens":0,"total_tokens":0,"pass":false,"target":0.0})");
  // A result of a trace without branch points keeps its empty list.
  DboResult none;
  // Only three fields are set. The zero counts, the empty list and the false cold_start in the
  // expected text come from the member defaults.
  none.score = 1.0;
  none.pass = true;
  none.target = 0.7;
  EXPECT_EQ(compact(none),
            R"({"score":1.0,"optimal_selections":0,"total_branch_points":0,"decisions":[],)"
            R"("cold_start":false,"pass":true,"target":0.7})");
}

// ---------------------------------------------------------------------------
// Value trees.

TEST(ResultRecordsB, ValueTreesListKeysInByteOrder) {
  // The value tree sorts its keys, while the direct writer keeps field order: this text starts
  // with action_entropy, but the direct text of the same record starts with path_entropy. The two
  // texts are therefore not interchangeable in a comparison.
  EXPECT_EQ(json::to_compact_text(TpeResult{}.to_json_value()),
            R"({"action_entropy":0.0,"advances":0,"directedness":0.0,"distinct_actions":0,)"
            R"("focus_score":1.0,"goal_origin":"not_applicable","high_drift":false,"pass":true,)"
            R"("path_entropy":0.0,"regresses":0,"stalls":0,"target":0.5})");
  // Sorting reaches nested objects too, so reasoning comes before step_id. The raw string with the
  // delimiter j is needed because the reason ends in a parenthesis followed by a quote, which
  // would close an ordinary raw string early.
  EXPECT_EQ(json::to_compact_text(sample_dbo().to_json_value()),
            R"({"cold_start":false,"decisions":[)"
            R"j({"reasoning":"search is on the lowest-token historical path (1200 tokens)",)j"
            R"("step_id":4,"was_optimal":true},)"
            R"({"reasoning":"Fetch \"v2\" was not called in the lowest-token historical path",)"
            R"("step_id":9,"was_optimal":false}],)"
            R"("optimal_selections":3,"pass":true,"score":0.825,"target":0.7,)"
            R"("total_branch_points":4})");
  // Only object keys are sorted. The pairs and the step results are arrays and keep the order in
  // which the record lists them.
  EXPECT_EQ(json::to_compact_text(sample_csd().to_json_value()),
            R"({"high_drift_pairs":[[3,4],[4,7]],"pass":false,"score":0.25,"step_results":[)"
            R"({"high_drift":true,"similarity":0.25,"step_id_from":3,"step_id_to":4},)"
            R"({"high_drift":true,"similarity":0.3,"step_id_from":4,"step_id_to":7}],)"
            R"("target":0.6})");
  // A part of a tree can be written on its own. The temporary tree lives until the end of the full
  // expression, so the indexed member is still valid during the call.
  EXPECT_EQ(json::to_compact_text(sample_vdi().to_json_value()["top_offenders"]),
            R"([["certainly",1],["let me",2]])");
}

TEST(ResultRecordsB, ValueTreeNumberKinds) {
  // Whole doubles stay floats; counts stay unsigned integers.
  const JsonValue obs = sample_obs().to_json_value();
  // The number kind decides the text: as a float the score prints as 1.0, and as an integer it
  // would print as 1.
  EXPECT_TRUE(obs["score"].is_number_float());
  EXPECT_TRUE(obs["total_tokens"].is_number_unsigned());
  EXPECT_EQ(json::to_compact_text(obs),
            R"({"observation_tokens":4294967295,"pass":true,"score":1.0,"target":0.3,)"
            R"("total_tokens":4294967295})");
  // A NaN claim grounding is null while the action grounding keeps its number.
  AgfResult a = sample_agf();
  // Only one of the two ratios is made NaN, which shows that they are converted independently of
  // each other.
  a.claim_grounding = kResultsBNaN;
  const JsonValue agf = a.to_json_value();
  EXPECT_TRUE(agf["claim_grounding"].is_null());
  EXPECT_TRUE(agf["action_grounding"].is_number_float());
  EXPECT_TRUE(agf["checked_literals"].is_number_unsigned());
  // A NaN score of a required field is null too.
  ShlResult s = sample_shl();
  // The score is a plain double, not an optional, yet the tree and the direct writer must both put
  // null for it. They are checked separately because each produces its own output.
  s.score = kResultsBNaN;
  EXPECT_TRUE(s.to_json_value()["score"].is_null());
  EXPECT_NE(compact(s).find(R"("score":null)"), std::string::npos);
}

}  // namespace
}  // namespace kf
