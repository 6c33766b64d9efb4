// The policy file: the pretty text, the round trip, and the reader's
// refusals (missing and repeated keys, number ranges, trailing text, array
// forms, the nesting limit); and the optimize report.
#include <gtest/gtest.h>

#include <string>

#include "core/trice/policy.h"
#include "core/trice/policy_builder.h"
#include "core/trice/policy_report.h"
#include "core/trice/segment.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

// Sixty-four characters, the length of a SHA-256 hex digest. The same run of b's is spelled out in
// kOneStepText, so the two must change together.
const std::string kReceipt(64, 'b');

// One locked segment that is larger than its budget. The ratio 0.4 of 500 tokens gives a budget of
// 200, but a locked segment keeps its full 500, so the policy reports budget_exceeded and zero
// savings. The pretty text, the array form and the Markdown report are all checked against these
// numbers.
TricePolicy one_step_policy() {
  TriceSegment s;
  s.segment_id = "s1";
  s.step_id = 1;
  s.state = "essential";
  s.locked = true;
  s.original_tokens = 500;
  s.receipt = kReceipt;
  s.rehydrate_pointer = "trace:t:step:1";
  return build_trice_policy({s}, 0.4);
}

// Compared byte for byte with the writer's output, so key order, two-space indents and the `.0` on
// whole doubles all matter. It has 30 lines and no final newline; the trailing-text cases in
// ReaderRefusals count their line numbers from that.
const std::string kOneStepText = R"({
  "algorithm": "trice-v0.1-multi-choice-knapsack",
  "budget_ratio": 0.4,
  "bucket_size": 128,
  "baseline_input_tokens": 500,
  "budget_tokens": 200,
  "policy_tokens": 500,
  "projected_input_savings_pct": 0.0,
  "budget_exceeded": true,
  "constraints": {
    "evidence_recall_min": 0.95,
    "locked_anchors_unchanged": true,
    "pass_rate_noninferiority_pp": -2
  },
  "decisions": [
    {
      "segment_id": "s1",
      "step_id": 1,
      "state": "essential",
      "action": "anchor_prefix",
      "original_tokens": 500,
      "policy_tokens": 500,
      "locked": true,
      "receipt": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "rehydrate_pointer": "trace:t:step:1",
      "value": 1.35,
      "rationale": "locked anchor kept byte-for-byte"
    }
  ]
})";

// The decision object of kOneStepText with `fields` in place of its members.
std::string policy_with_decision(const std::string& fields) {
  // The text stays on one line, so the columns in the expected errors are plain offsets into it.
  // The decision's members begin after 203 characters; changing anything before them shifts every
  // column expected for a decision.
  return R"({"algorithm":"a","budget_ratio":1,"bucket_size":128,"baseline_input_tokens":1,)"
         R"("budget_tokens":1,"policy_tokens":1,"projected_input_savings_pct":0,)"
         R"("budget_exceeded":false,"constraints":null,"decisions":[{)" +
         fields + "}]}";
}

// Leaves out step_id, value and rehydrate_pointer. The first two are appended by each case,
// starting with a comma, so a case can choose their values; the pointer is optional and may stay
// absent.
const std::string kDecisionHead =
    R"("segment_id":"s1","state":"unknown","action":"keep","original_tokens":1,)"
    R"("policy_tokens":1,"locked":false,"receipt":"r","rationale":"x")";

// Folds success and failure into one string, so a table of cases can hold either an error text or
// "<ok>" in the same column.
std::string policy_read_error(const std::string& text) {
  auto p = TricePolicy::read_json(text);
  return p ? "<ok>" : p.error().chained();
}

TEST(TricePolicyFile, PrettyTextAndRoundTrip) {
  const TricePolicy p = one_step_policy();
  EXPECT_EQ(p.write_json_pretty(), kOneStepText);
  // White space after the closing brace is accepted, including tabs and carriage returns; any
  // other trailing character is refused, as ReaderRefusals shows.
  auto back = TricePolicy::read_json(kOneStepText + "\n \t\r\n");
  ASSERT_TRUE(back) << back.error().chained();
  EXPECT_EQ(*back, p);

  // A policy with every state, built from a trace, and one without decisions.
  TraceStep a, b, c, d;
  a.id = 1, a.content = "start ERR_1", a.tokens = 300;
  // This failed fetch is followed by a successful one in step 3, so its segment is built as
  // expired and the round trip covers more than locked decisions.
  b.id = 2, b.step_type = StepType::ToolCall, b.tool_name = "fetch", b.tool_success = false,
  b.tokens = 900;
  c.id = 3, c.step_type = StepType::ToolCall, c.tool_name = "fetch", c.tool_success = true,
  c.output = "got /x/y", c.tokens = 700;
  d.id = 4, d.content = "done", d.tokens = 50;
  const TricePolicy built =
      build_trice_policy(build_trice_segments(test::trace_of({a, b, c, d})), 0.4);
  // Equality after reading back also covers the doubles, so the writer has to print enough digits
  // for each one to be restored exactly.
  for (const TricePolicy& q : {built, build_trice_policy({}, 0.4)}) {
    auto r = TricePolicy::read_json(q.write_json_pretty());
    ASSERT_TRUE(r) << r.error().chained();
    EXPECT_EQ(*r, q);
  }
  // An empty list stays on the line of its key instead of being opened over two lines.
  EXPECT_NE(build_trice_policy({}, 0.4).write_json_pretty().find("\"decisions\": []"),
            std::string::npos);
}

// The reader also takes a struct as an array whose elements are matched by position, in the order
// in which the writer puts the keys. Reordering the fields would therefore change what such a text
// means.
TEST(TricePolicyFile, ArrayForms) {
  const TricePolicy p = one_step_policy();
  const std::string decision = R"(["s1",1,"essential","anchor_prefix",500,500,true,")" + kReceipt +
                               R"(","trace:t:step:1",1.35,"locked anchor kept byte-for-byte"])";
  // The constraints keys are in a different order here than in the pretty text, yet the result
  // must equal the same policy: constraints are compared by content, not by key order.
  const std::string head =
      R"(["trice-v0.1-multi-choice-knapsack",0.4,128,500,200,500,0.0,true,)"
      R"({"pass_rate_noninferiority_pp":-2,"locked_anchors_unchanged":true,"evidence_recall_min":0.95},)";
  auto r = TricePolicy::read_json(head + "[" + decision + "]]");
  ASSERT_TRUE(r) << r.error().chained();
  EXPECT_EQ(*r, p);

  EXPECT_EQ(policy_read_error(R"(["a",1,128,1,1,1,0,false,null])"),
            "invalid length 9, expected struct TricePolicy with 11 elements at line 1 column 30");
  // One element too many, after the decisions. Only the presence of a position is checked, not the
  // wording.
  EXPECT_NE(policy_read_error(head + "[]," + "1]").find("at line 1"), std::string::npos);
  // The first 64 characters are exactly the message up to "elements"; the cut drops the position
  // that follows.
  EXPECT_EQ(policy_read_error(head + R"([["s1",1]]])").substr(0, 64),
            "invalid length 2, expected struct TriceDecision with 11 elements");
  EXPECT_EQ(policy_read_error("7"),
            "invalid type: integer `7`, expected struct TricePolicy at line 1 column 1");
  // The head is 159 characters long, the bracket is the 160th and the 7 is column 161, so the
  // error points at the wrong element itself.
  EXPECT_EQ(policy_read_error(head + "[7]]"),
            "invalid type: integer `7`, expected struct TriceDecision at line 1 column 161");
}

TEST(TricePolicyFile, ReaderRefusals) {
  // Columns show where the reader gives up. A missing key is noticed only at the closing brace,
  // column 185. A number out of range is reported at its last digit: step_id starts after column
  // 348, so `-1` ends at 350 and the ten digits of 2^32 at 358. A repeated key is refused at the
  // end of the key, before its value is read.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "<ok>" for accepted texts
  } cases[] = {
      {"no constraints",
       R"({"algorithm":"a","budget_ratio":1,"bucket_size":128,)"
       R"("baseline_input_tokens":1,"budget_tokens":1,"policy_tokens":1,)"
       R"("projected_input_savings_pct":0,"budget_exceeded":false,"decisions":[]})",
       "missing field `constraints` at line 1 column 185"},
      {"no rehydrate_pointer", policy_with_decision(kDecisionHead + R"(,"step_id":1,"value":1)"),
       "<ok>"},
      {"step_id -1", policy_with_decision(kDecisionHead + R"(,"step_id":-1,"value":1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 350"},
      {"step_id 2^32", policy_with_decision(kDecisionHead + R"(,"step_id":4294967296,"value":1)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 358"},
      {"step_id 2^32 - 1",
       policy_with_decision(kDecisionHead + R"(,"step_id":4294967295,"value":1)"), "<ok>"},
      {"repeated key",
       policy_with_decision(kDecisionHead + R"(,"step_id":1,"value":1,"state":"x")"),
       "duplicate field `state` at line 1 column 367"},
      {"unknown keys skipped",
       policy_with_decision(kDecisionHead + R"(,"step_id":1,"value":1,"extra":[{"a":1}])"), "<ok>"},
      {"second value", kOneStepText + " {}", "trailing characters at line 30 column 3"},
      {"text after it", kOneStepText + "\nx", "trailing characters at line 31 column 1"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_read_error(c.text), c.error) << c.name;

  // An absent rehydrate_pointer becomes nullopt, and the integer 2 is accepted for a double.
  // Constraints may be null, but the key itself has to be there, as the "no constraints" case
  // shows.
  auto two =
      TricePolicy::read_json(policy_with_decision(kDecisionHead + R"(,"step_id":1,"value":2)"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->decisions[0].value, 2.0);
  EXPECT_EQ(two->decisions[0].rehydrate_pointer, std::nullopt);
  EXPECT_TRUE(two->constraints.is_null());
}

TEST(TricePolicyFile, NestingLimit) {
  // The policy object is the first level; constraints hold the rest.
  auto nested = [](int levels) {
    std::string head =
        R"({"algorithm":"a","budget_ratio":1,"bucket_size":128,"baseline_input_tokens":1,)"
        R"("budget_tokens":1,"policy_tokens":1,"projected_input_savings_pct":0,)"
        R"("budget_exceeded":false,"decisions":[],"constraints":)";
    // The object counts as one level, so levels - 1 brackets follow: nested(128) opens 127 arrays
    // and is accepted, nested(129) opens 128 and is refused. The argument must be at least 1, or
    // the count would wrap to a huge size.
    return head + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(policy_read_error(nested(128)), "<ok>");
  const std::string deep = policy_read_error(nested(129));
  EXPECT_NE(deep.find("recursion limit exceeded"), std::string::npos) << deep;
}

TEST(TricePolicyReport, Markdown) {
  // The budget note appears because budget_exceeded is set; the second report, for a policy within
  // its budget, has no such line.
  EXPECT_EQ(render_trice_policy_markdown("t-1", one_step_policy()),
            "# TRICE optimize - t-1\n\n"
            "Baseline input tokens: 500 | Policy tokens: 500 | Projected savings: 0.00%\n"
            "Budget note: locked anchors force 500 tokens, above requested budget 200.\n\n"
            "| Step | State | Action | Tokens | Rationale |\n"
            "|---:|---|---|---:|---|\n"
            "| 1 | essential | anchor_prefix | 500 -> 500 | locked anchor kept byte-for-byte |\n");
  // Savings are set by hand on an empty policy, which shows that the report prints the stored
  // figure with two decimals and does not derive it from the token counts. The trace id goes into
  // the title unescaped, and without decisions the table is just its header.
  TricePolicy p = build_trice_policy({}, 0.4);
  p.projected_input_savings_pct = 57.1;
  EXPECT_EQ(render_trice_policy_markdown("<a|b>", p),
            "# TRICE optimize - <a|b>\n\n"
            "Baseline input tokens: 0 | Policy tokens: 0 | Projected savings: 57.10%\n\n"
            "| Step | State | Action | Tokens | Rationale |\n"
            "|---:|---|---|---:|---|\n");
}

}  // namespace
}  // namespace kf
