// Fixes: text and value-tree readers, enumeration names, and the fixes file.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/model/fix.h"
#include "core/model/fixes_file.h"
#include "support/record_text.h"

namespace kf {
namespace {

// The name only labels a failed check, while the message must equal the whole outcome, positions
// included. A row that should be accepted carries the success text of its helper: <ok> for the
// record readers, <ok: N fixes> for the fixes file.
struct FixErrorCase {
  const char* name;
  std::string input;
  std::string message;
};

using test::read_error;

// Parses `text` as a value tree, then reads a fix from the tree.
std::string value_error(std::string_view text) {
  // A syntax error in the row itself gets its own prefix, so a typo in the input cannot pass for a
  // fault found by the tree reader.
  auto v = json::from_json_text<JsonValue>(text);
  if (!v) return "bad test input: " + v.error().chained();
  auto r = Fix::from_json_value(*v);
  return r ? std::string("<ok>") : r.error().chained();
}

// Ends in a comma with the object still open, so a case must append at least one more member and
// the closing brace. It is 51 characters long, and columns in the text reader table build on that:
// once the savings key and its colon follow, the value 5.0 fills columns 78 to 80 and the fault is
// reported at 80. A change in its length moves those columns.
const std::string kFixHead = R"({"fix_type":"tool_schema","target":"t","patch":"p",)";

TEST(Fix, RiskDefaultsToNeedsReview) {
  // The two accepted shapes of a record: an object read by key and an array read by position. Both
  // stop before risk and step_savings, the two members a fix may leave out.
  const std::string inputs[] = {
      R"({"fix_type":"tool_schema","target":"t","patch":"p","estimated_token_savings":7})",
      R"(["tool_schema","t","p",7])",
  };
  for (const auto& input : inputs) {
    auto text = Fix::from_json_text(input);
    ASSERT_TRUE(text) << input << ": " << text.error().chained();
    EXPECT_EQ(text->risk, FixRisk::NeedsReview) << input;
    std::string out;
    // Writing makes the default visible: risk appears although the input had none, while the empty
    // step_savings leaves no key.
    text->write_json(out);
    EXPECT_EQ(out, R"({"fix_type":"tool_schema","target":"t","patch":"p",)"
                   R"("estimated_token_savings":7,"risk":"needs_review"})")
        << input;

    auto tree = json::from_json_text<JsonValue>(input);
    ASSERT_TRUE(tree);
    auto from_tree = Fix::from_json_value(*tree);
    ASSERT_TRUE(from_tree) << input << ": " << from_tree.error().chained();
    EXPECT_EQ(*from_tree, *text) << input;
  }
}

TEST(Fix, TextReaderFaults) {
  // The column shows where the reader stood when it gave up, which depends on the fault. A wrong
  // variant is reported at its last character: "Safe" fills columns 87 to 92 and gives 92. The bad
  // null gives 87, its first character. A short array or a missing key is noticed only at the
  // closing bracket, columns 23 and 67. An unknown fix type stops the read at once, before the
  // absent target and patch count.
  const FixErrorCase cases[] = {
      {"risk null is not the default", kFixHead + R"("estimated_token_savings":1,"risk":null})",
       "expected value at line 1 column 87"},
      {"risk variant name", kFixHead + R"("estimated_token_savings":1,"risk":"Safe"})",
       "unknown variant `Safe`, expected one of `safe`, `needs_review`, `dangerous` at line 1 "
       "column 92"},
      {"three-element array", R"(["tool_schema","t","p"])",
       "invalid length 3, expected struct Fix with 6 elements at line 1 column 23"},
      {"seven-element array", R"(["tool_schema","t","p",1,"safe",[],2])",
       "trailing characters at line 1 column 36"},
      {"step share of one value", kFixHead + R"("estimated_token_savings":1,"step_savings":[[3]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 98"},
      {"missing patch", R"({"fix_type":"tool_schema","target":"t","estimated_token_savings":1})",
       "missing field `patch` at line 1 column 67"},
      {"savings as float", kFixHead + R"("estimated_token_savings":5.0})",
       "invalid type: floating point `5.0`, expected u32 at line 1 column 80"},
      {"fix type object with a value", R"({"fix_type":{"tool_schema":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 28"},
      {"unknown fix type", R"({"fix_type":"loop_guard"})",
       "unknown variant `loop_guard`, expected one of `tool_schema`, `prompt_insert`, "
       "`termination_guard`, `context_compression`, `verbosity_reduction`, `hedge_reduction`, "
       "`caveman_prompt_insert`, `reformulation_guard`, `goal_anchor` at line 1 column 24"},
      {"not a record", R"("fix")",
       "invalid type: string \"fix\", expected struct Fix at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Fix>(c.input), c.message) << c.name;

  // The one-key object form of an enumeration is accepted.
  auto fix =
      Fix::from_json_text(kFixHead + R"("estimated_token_savings":1,"risk":{"dangerous":null}})");
  ASSERT_TRUE(fix) << fix.error().chained();
  // The null is the empty payload of the variant. A number in its place is refused, as the row for
  // a fix type object with a value shows.
  EXPECT_EQ(fix->risk, FixRisk::Dangerous);
}

TEST(Fix, ValueTreeReaderFaults) {
  // A tree keeps no source positions, so these messages end without line and column. Wording can
  // differ from the text reader too: a step share of one value is an invalid type here and an
  // invalid length there. A short array has its elements read before its length is judged, so
  // ["tool_schema",5] fails on the 5. Token counts must fit in 32 bits: 4294967296 is one above
  // the largest u32 and gives an invalid value, while 5.0 gives an invalid type.
  const FixErrorCase cases[] = {
      {"unknown key is skipped", kFixHead + R"("estimated_token_savings":1,"comment":[{}]})",
       "<ok>"},
      {"first missing key in declaration order", R"({"fix_type":"tool_schema","patch":"p"})",
       "missing field `target`"},
      {"missing savings", R"({"fix_type":"tool_schema","target":"t","patch":"p"})",
       "missing field `estimated_token_savings`"},
      {"three-element array", R"(["tool_schema","t","p"])",
       "invalid length 3, expected struct Fix with 6 elements"},
      {"seven-element array", R"(["tool_schema","t","p",1,"safe",[],2])",
       "invalid length 7, expected fewer elements in array"},
      {"step shares not an array", kFixHead + R"("estimated_token_savings":1,"step_savings":3})",
       "invalid type: integer `3`, expected a sequence"},
      {"step share of one value", kFixHead + R"("estimated_token_savings":1,"step_savings":[[3]]})",
       "invalid type: sequence, expected a tuple of size 2"},
      {"step share tokens negative",
       kFixHead + R"("estimated_token_savings":1,"step_savings":[[3,-1]]})",
       "invalid value: integer `-1`, expected u32"},
      {"bad element before the length check", R"(["tool_schema",5])",
       "invalid type: integer `5`, expected a string"},
      {"not a record", "5", "invalid type: integer `5`, expected struct Fix"},
      {"null record", "null", "invalid type: null, expected struct Fix"},
      {"risk null", kFixHead + R"("estimated_token_savings":1,"risk":null})",
       "invalid type: null, expected string or map"},
      {"risk number", kFixHead + R"("estimated_token_savings":1,"risk":3})",
       "invalid type: integer `3`, expected string or map"},
      {"risk variant name", kFixHead + R"("estimated_token_savings":1,"risk":"Safe"})",
       "unknown variant `Safe`, expected one of `safe`, `needs_review`, `dangerous`"},
      {"risk empty object", kFixHead + R"("estimated_token_savings":1,"risk":{}})",
       "invalid value: map, expected map with a single key"},
      {"risk object of two keys",
       kFixHead + R"("estimated_token_savings":1,"risk":{"safe":null,"dangerous":null}})",
       "invalid value: map, expected map with a single key"},
      {"risk object with a value", kFixHead + R"("estimated_token_savings":1,"risk":{"safe":1}})",
       "invalid type: integer `1`, expected unit"},
      {"variant is checked before the value",
       kFixHead + R"("estimated_token_savings":1,"risk":{"Safe":1}})",
       "unknown variant `Safe`, expected one of `safe`, `needs_review`, `dangerous`"},
      {"risk object form", kFixHead + R"("estimated_token_savings":1,"risk":{"safe":null}})",
       "<ok>"},
      {"unknown fix type", R"({"fix_type":"Tool_schema","target":"t","patch":"p"})",
       "unknown variant `Tool_schema`, expected one of `tool_schema`, `prompt_insert`, "
       "`termination_guard`, `context_compression`, `verbosity_reduction`, `hedge_reduction`, "
       "`caveman_prompt_insert`, `reformulation_guard`, `goal_anchor`"},
      {"target not a string", R"({"fix_type":"tool_schema","target":5})",
       "invalid type: integer `5`, expected a string"},
      {"savings negative", kFixHead + R"("estimated_token_savings":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"savings above u32", kFixHead + R"("estimated_token_savings":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"savings as float", kFixHead + R"("estimated_token_savings":5.0})",
       "invalid type: floating point `5.0`, expected u32"},
      {"savings as string", kFixHead + R"("estimated_token_savings":"5"})",
       "invalid type: string \"5\", expected u32"},
      // Entries are met in key order, so fix_type fails before target.
      {"faults in key order", R"({"target":5,"fix_type":"x"})",
       "unknown variant `x`, expected one of `tool_schema`, `prompt_insert`, "
       "`termination_guard`, `context_compression`, `verbosity_reduction`, `hedge_reduction`, "
       "`caveman_prompt_insert`, `reformulation_guard`, `goal_anchor`"},
  };
  // Rows that are wrong in two ways pin the order of the checks. A bad value that is present wins
  // over a key that is absent, as with a target of 5 and no patch.
  for (const auto& c : cases) EXPECT_EQ(value_error(c.input), c.message) << c.name;
}

TEST(Fix, ValueTreeReaderTakesSignedNonNegativeIntegers) {
  // Trees built in code hold small numbers as signed integers.
  JsonValue v = {{"fix_type", "goal_anchor"},
                 {"target", "system_prompt"},
                 {"patch", "p"},
                 {"estimated_token_savings", 12}};
  // This tree comes from C++ literals and not from the parser that value_error uses, so the reader
  // must accept a count by its value, not by the integer type that the tree stores.
  auto fix = Fix::from_json_value(v);
  ASSERT_TRUE(fix) << fix.error().chained();
  EXPECT_EQ(fix->estimated_token_savings, 12u);
  EXPECT_EQ(fix->fix_type, FixType::GoalAnchor);
}

TEST(Fix, MatchField) {
  // The index follows the order in which the text writer puts the keys, and 6, the number of
  // fields, means no match. Matching is exact, so Risk with a capital gives 6 just like an unknown
  // or empty key. Adding or moving a field changes these numbers.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"fix_type", 0}, {"target", 1},       {"patch", 2}, {"estimated_token_savings", 3},
      {"risk", 4},     {"step_savings", 5}, {"Risk", 6},  {"comment", 6},
      {"", 6},
  };
  for (const auto& [key, index] : cases) EXPECT_EQ(Fix::match_field(key), index) << key;
}

// An enumerator has two spellings: display gives the one used in JSON, debug_name the one used in
// C++ source. ToolSchema and GoalAnchor stand first and last in the reader's list of variants, so
// a name table shifted by one entry would show here.
TEST(Fix, Names) {
  EXPECT_EQ(display(FixType::CavemanPromptInsert), "caveman_prompt_insert");
  EXPECT_EQ(debug_name(FixType::CavemanPromptInsert), "CavemanPromptInsert");
  EXPECT_EQ(debug_name(FixType::ToolSchema), "ToolSchema");
  EXPECT_EQ(debug_name(FixType::GoalAnchor), "GoalAnchor");
  EXPECT_EQ(debug_name(FixRisk::NeedsReview), "NeedsReview");
  EXPECT_EQ(debug_name(FixRisk::Dangerous), "Dangerous");
}

TEST(Fix, ValueTreeKeysSorted) {
  // With no step shares the tree has five keys, not six. They come out in alphabetical order,
  // unlike the field order of write_json, so text from the two routes cannot be compared directly.
  Fix fix{FixType::TerminationGuard, "system_prompt", "p", 40, FixRisk::Dangerous, {}};
  EXPECT_EQ(json::to_compact_text(fix.to_json_value()),
            R"({"estimated_token_savings":40,"fix_type":"termination_guard","patch":"p",)"
            R"("risk":"dangerous","target":"system_prompt"})");
  fix.step_savings = {{2, 30}, {4, 10}};
  EXPECT_EQ(json::to_compact_text(fix.to_json_value()),
            R"({"estimated_token_savings":40,"fix_type":"termination_guard","patch":"p",)"
            R"("risk":"dangerous","step_savings":[[2,30],[4,10]],"target":"system_prompt"})");
}

// The step shares travel with the fix and read back the same from the text
// and from a value tree; a fix without them writes none.
TEST(Fix, StepSharesRoundTrip) {
  // Three inputs must give back this same fix: the written text, a tree parsed from it, and a tree
  // in array form with the shares as sixth element.
  Fix fix{FixType::GoalAnchor, "system_prompt", "p", 40, FixRisk::Safe, {}};
  fix.step_savings = {{2, 30}, {4, 10}};
  std::string text;
  fix.write_json(text);
  EXPECT_EQ(text, R"({"fix_type":"goal_anchor","target":"system_prompt","patch":"p",)"
                  R"("estimated_token_savings":40,"risk":"safe","step_savings":[[2,30],[4,10]]})");
  auto back = Fix::from_json_text(text);
  ASSERT_TRUE(back) << back.error().chained();
  EXPECT_EQ(*back, fix);
  auto tree = json::from_json_text<JsonValue>(text);
  ASSERT_TRUE(tree);
  auto from_tree = Fix::from_json_value(*tree);
  ASSERT_TRUE(from_tree) << from_tree.error().chained();
  EXPECT_EQ(*from_tree, fix);
  auto array = json::from_json_text<JsonValue>(
      R"(["goal_anchor","system_prompt","p",40,"safe",[[2,30],[4,10]]])");
  ASSERT_TRUE(array);
  EXPECT_EQ(Fix::from_json_value(*array), fix);
}

// --- the fixes file --------------------------------------------------------------

// The chained error of parsing `content` as the fixes file "{path}", or the
// number of fixes it holds.
std::string fixes_text_outcome(const std::string& content) {
  // The path is passed as the literal text {path}, and the expected messages repeat it. That shows
  // the parser putting its argument unchanged into the errors for invalid JSON and for an unknown
  // shape.
  auto r = parse_fixes_text(content, "{path}");
  if (r) return "<ok: " + std::to_string(r->fixes.size()) + " fixes>";
  return r.error().chained();
}

// Names neither risk nor step shares, so it is read with the defaults. It also has no fixes key,
// which lets the same string serve as the row for a single fix outside a list.
const std::string kFix =
    R"({"fix_type":"tool_schema","target":"search","patch":"p","estimated_token_savings":5})";

TEST(FixesFile, Shapes) {
  // Text that is not one complete JSON value fails with a position. After that, an array is taken
  // as a list of fixes and an object by its fixes key. The two report a bad element differently:
  // under the key the reader's own message is kept, as in missing field target, but a bare array
  // with a bad element gets the same general message as the number 5. A fixes key holding null
  // counts as present, so it fails as a wrong type and not as an unknown shape.
  const FixErrorCase cases[] = {
      {"empty array", "[]", "<ok: 0 fixes>"},
      {"array of fixes", "[" + kFix + ",[\"goal_anchor\",\"s\",\"q\",1,\"safe\"]]",
       "<ok: 2 fixes>"},
      {"object with empty fixes", R"({"fixes":[]})", "<ok: 0 fixes>"},
      {"saved report", R"({"schema":"r","score":{"x":[1,2]},"fixes":[)" + kFix + "]}",
       "<ok: 1 fixes>"},
      {"fixes null", R"({"fixes":null})",
       "`fixes` field is not a Fix array: invalid type: null, expected a sequence"},
      {"seven-element fix", R"({"fixes":[["tool_schema","t","p",1,"safe",[],2]]})",
       "`fixes` field is not a Fix array: invalid length 7, expected fewer elements in array"},
      {"bad fix in report", R"({"fixes":[{"fix_type":"tool_schema"}]})",
       "`fixes` field is not a Fix array: missing field `target`"},
      {"single fix object", kFix,
       "{path} is neither a Fix array nor an audit report with a `fixes` field"},
      {"array with a bad element", "[" + kFix + ",{}]",
       "{path} is neither a Fix array nor an audit report with a `fixes` field"},
      {"number", "5", "{path} is neither a Fix array nor an audit report with a `fixes` field"},
      {"not JSON", "<html>", "Invalid JSON in {path}: expected value at line 1 column 1"},
      {"array followed by text", "[] x",
       "Invalid JSON in {path}: trailing characters at line 1 column 4"},
      {"empty file", "", "Invalid JSON in {path}: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixes_text_outcome(c.input), c.message) << c.name;
}

TEST(FixesFile, ReadsFixesInOrder) {
  auto fixes = parse_fixes_text("[" + kFix + R"(,["goal_anchor","s","q",1,"safe"]])", "f.json");
  ASSERT_TRUE(fixes) << fixes.error().chained();
  ASSERT_EQ(fixes->fixes.size(), 2u);
  // The object form named no risk, so NeedsReview here is the default at work. The second fix, in
  // array form, gives safe as its fifth element.
  EXPECT_EQ(fixes->fixes[0],
            (Fix{FixType::ToolSchema, "search", "p", 5, FixRisk::NeedsReview, {}}));
  EXPECT_EQ(fixes->fixes[1], (Fix{FixType::GoalAnchor, "s", "q", 1, FixRisk::Safe, {}}));
  EXPECT_EQ(fixes->trace_tokens, std::nullopt) << "a bare fix list names no trace";

  // A saved report gives the token count of its trace.
  auto report = parse_fixes_text(R"({"total_tokens": 6930, "fixes": [)" + kFix + "]}", "r.json");
  ASSERT_TRUE(report) << report.error().chained();
  // The value of total_tokens ends up in trace_tokens. The reports in the table of shapes leave
  // that key out and are still read, so it is optional.
  EXPECT_EQ(report->trace_tokens, 6930u);
}

}  // namespace
}  // namespace kf
