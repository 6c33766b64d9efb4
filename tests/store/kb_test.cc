// Knowledge-base records and matching: the entry and step JSON forms with
// their reader errors, the task hint, the match rules (agent, own trace,
// threshold, last of equals) and the entry built from an audit.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "store/kb_entry.h"
#include "store/kb_match.h"

namespace kf {
namespace {

KgpEntry entry(std::string id, std::string agent, std::string hint,
               std::string source = "other-trace") {
  KgpEntry e;
  e.kb_id = std::move(id);
  e.source_trace_id = std::move(source);
  e.agent_name = std::move(agent);
  e.task_hint = std::move(hint);
  e.grade = "EXCELLENT";
  return e;
}

// Steps get ids from 1 in list order. The list is taken by value, which lets the loop move each
// content out of it.
Trace trace_with(std::vector<std::pair<StepType, std::string>> steps) {
  Trace t;
  t.trace_id = "audited";
  t.agent_name = "Planner";
  std::uint32_t id = 1;
  for (auto& [type, content] : steps) {
    TraceStep s;
    s.id = id++;
    s.step_type = type;
    s.content = std::move(content);
    t.steps.push_back(std::move(s));
  }
  return t;
}

TEST(KgpRecords, WriteEveryKeyInOrder) {
  KgpEntry e = entry("k1", "Planner", "plan the trip");
  e.tas_score = 91.5;
  e.total_steps = 4;
  e.optimal_steps = 2;
  e.total_tokens = 500;
  e.optimal_tokens = 140;
  // The two steps mirror each other: one has no tool name but an optimal count, the other the
  // reverse, so each optional field is written once as null and once as a value.
  e.path = {KgpStep{1, "reasoning", "plan", std::nullopt, 100, 40},
            KgpStep{2, "tool_call", "search", "web", 100, std::nullopt}};
  e.captured_at = "2025-03-01T09:15:02+00:00";
  std::string out;
  e.write_json(out);
  EXPECT_EQ(out,
            "{\"kb_id\":\"k1\",\"source_trace_id\":\"other-trace\",\"agent_name\":\"Planner\","
            "\"task_hint\":\"plan the trip\",\"tas_score\":91.5,\"grade\":\"EXCELLENT\","
            "\"total_steps\":4,\"optimal_steps\":2,\"total_tokens\":500,\"optimal_tokens\":140,"
            "\"path\":[{\"step_id\":1,\"step_type\":\"reasoning\",\"content_summary\":\"plan\","
            "\"tool_name\":null,\"tokens_actual\":100,\"tokens_optimal\":40},"
            "{\"step_id\":2,\"step_type\":\"tool_call\",\"content_summary\":\"search\","
            "\"tool_name\":\"web\",\"tokens_actual\":100,\"tokens_optimal\":null}],"
            "\"captured_at\":\"2025-03-01T09:15:02+00:00\"}");
  EXPECT_EQ(KgpEntry::from_json_text(out), e);

  // The array form carries the values in the order of the object's keys. Its path mixes a step in
  // array form with one in object form, and the latter omits tokens_optimal, which must read as
  // nullopt.
  const std::string array =
      "[\"k1\",\"other-trace\",\"Planner\",\"plan the trip\",91.5,\"EXCELLENT\",4,2,500,140,"
      "[[1,\"reasoning\",\"plan\",null,100,40],{\"step_id\":2,\"step_type\":\"tool_call\","
      "\"content_summary\":\"search\",\"tool_name\":\"web\",\"tokens_actual\":100}],"
      "\"2025-03-01T09:15:02+00:00\"]";
  EXPECT_EQ(KgpEntry::from_json_text(array), e) << "array form, and a step without the optionals";
}

// The reader's error for `text` read as a step or an entry; none when it reads.
std::optional<std::string> read_error(bool as_step, const std::string& text) {
  // A text that reads without error gives nullopt, which equals no expected message, so a reader
  // that accepts too much fails its case.
  if (as_step) {
    auto r = KgpStep::from_json_text(text);
    return r ? std::nullopt : std::optional<std::string>(r.error().chained());
  }
  auto r = KgpEntry::from_json_text(text);
  return r ? std::nullopt : std::optional<std::string>(r.error().chained());
}

TEST(KgpRecords, ReaderErrors) {
  // Every key but the last, so the error can only name captured_at.
  const std::string entry_without_captured_at =
      R"({"kb_id":"k","source_trace_id":"s","agent_name":"a","task_hint":"h","tas_score":1,)"
      R"("grade":"GOOD","total_steps":1,"optimal_steps":1,"total_tokens":1,"optimal_tokens":1,)"
      R"("path":[]})";
  struct Case {
    const char* name;
    bool as_step;
    std::string text;
    std::string message;
  };
  // Columns count from 1. A missing field is reported at the closing brace (the 59th character of
  // the first text), a repeated key at the end of its second occurrence (column 20), before its
  // value is read. The short step shows that the array form needs all 6 elements, even though the
  // object form may leave out tokens_optimal.
  const Case cases[] = {
      {"step without tokens_actual", true,
       R"({"step_id":1,"step_type":"reasoning","content_summary":"c"})",
       "missing field `tokens_actual` at line 1 column 59"},
      {"entry without captured_at", false, entry_without_captured_at,
       "missing field `captured_at` at line 1 column 177"},
      {"kb_id twice", false, R"({"kb_id":"a","kb_id":"b"})",
       "duplicate field `kb_id` at line 1 column 20"},
      {"eleven values", false, R"(["k","s","a","h",1,"G",1,1,1,1,[]])",
       "invalid length 11, expected struct KgpEntry with 12 elements at line 1 column 34"},
      {"short step", true, R"([1,"r","c",null,5])",
       "invalid length 5, expected struct KgpStep with 6 elements at line 1 column 18"},
      {"wrong type", false, "42",
       "invalid type: integer `42`, expected struct KgpEntry at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.as_step, c.text), c.message) << c.name;
  }
}

TEST(KbTaskHint, FirstReasoningStepOrAgentName) {
  // Plain ASCII, so the cut to 300 characters leaves 300 bytes.
  const std::string accented(500, 'a');
  // 400 characters of two bytes each, 800 bytes in all. Cutting to 300 characters keeps 600 bytes;
  // a cut by bytes would keep only 150 characters.
  std::string multibyte;
  for (int i = 0; i < 400; ++i) multibyte += "\xc3\xa9";  // é
  struct Case {
    const char* name;
    Trace trace;
    std::string expected;
  };
  // The first case opens with a tool call, so taking the first step of whatever type would fail
  // it.
  const Case cases[] = {
      {"first reasoning step",
       trace_with({{StepType::ToolCall, "search"},
                   {StepType::Reasoning, "plan it"},
                   {StepType::Reasoning, "later"}}),
       "plan it"},
      {"cut to 300 characters", trace_with({{StepType::Reasoning, accented}}),
       std::string(300, 'a')},
      {"characters, not bytes", trace_with({{StepType::Reasoning, multibyte}}),
       multibyte.substr(0, 600)},
      {"no reasoning step", trace_with({{StepType::ToolCall, "search"}}), "Planner"},
  };
  for (const auto& c : cases) EXPECT_EQ(kb_task_hint(c.trace), c.expected) << c.name;
}

TEST(KbMatchRules, ThresholdAgentOwnTraceAndTies) {
  const Trace t = trace_with({{StepType::Reasoning, "query"}});
  // The similarity is read off the entry's hint, so each case sets it exactly.
  const SimilarityFn by_hint = [](std::string_view, std::string_view hint) {
    // The hint must parse as a number, since std::stod throws otherwise. It is copied into a
    // string because std::stod takes no string_view.
    return std::stod(std::string(hint));
  };
  struct Case {
    const char* name;
    std::vector<KgpEntry> entries;
    std::optional<std::string> expected_id;
  };
  // Agent names compare exactly: a different case or a trailing space rules an entry out even at
  // similarity 1. The threshold 0.45 is inclusive. Among equals the later entry replaces the
  // earlier, so "b" beats "a" at 0.7 and "c" at 0.6 changes nothing. The trace's own entry scores
  // 1 and would win if it were not skipped.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"other agents only",
       {entry("x", "planner", "1"), entry("y", "Planner ", "1")},
       std::nullopt},
      {"exactly the threshold", {entry("a", "Planner", "0.45")}, "a"},
      {"just below", {entry("a", "Planner", "0.4499")}, std::nullopt},
      {"highest wins", {entry("a", "Planner", "0.9"), entry("b", "Planner", "0.5")}, "a"},
      {"last of equals wins",
       {entry("a", "Planner", "0.7"), entry("b", "Planner", "0.7"), entry("c", "Planner", "0.6")},
       "b"},
      {"own trace never matches",
       {entry("own", "Planner", "1", "audited"), entry("b", "Planner", "0.5")},
       "b"},
  };
  for (const auto& c : cases) {
    auto m = best_kb_match(t, c.entries, by_hint);
    // Stops the test here on a mismatch, so expected_id below is dereferenced only when it holds a
    // value.
    ASSERT_EQ(m.has_value(), c.expected_id.has_value()) << c.name;
    if (m) {
      EXPECT_EQ(m->entry.kb_id, *c.expected_id) << c.name;
      // Exact comparison of doubles holds because both sides parse the same text; the matcher must
      // hand the score back unrounded.
      EXPECT_EQ(m->similarity, std::stod(m->entry.task_hint)) << c.name;
    }
  }
}

TEST(KbMatchRules, ComparesTheTaskHintWithEachEntrysHint) {
  std::string long_task = "book flight paris";
  // "hotel" starts at offset 417 (17 characters and 400 spaces). The expected query is therefore
  // the 17 characters and 283 spaces, which also shows that trailing blanks are not trimmed.
  long_task += std::string(400, ' ') + "hotel";  // beyond the 300 characters
  const Trace t = trace_with({{StepType::ToolCall, "ignored"}, {StepType::Reasoning, long_task}});
  const std::vector<KgpEntry> entries = {entry("first", "Planner", "hint one"),
                                         entry("second", "Planner", "hint two")};
  // Records each pair it is asked about; a match only on the second entry.
  std::vector<std::pair<std::string, std::string>> asked;
  const SimilarityFn recording = [&](std::string_view query, std::string_view hint) {
    // Stores copies, as the views need not outlive the call.
    asked.emplace_back(query, hint);
    return hint == "hint two" ? 0.8 : 0.1;
  };
  auto m = best_kb_match(t, entries, recording);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->entry.kb_id, "second");
  EXPECT_EQ(m->similarity, 0.8);
  const std::string hint = long_task.substr(0, 300);  // ASCII: characters are bytes
  // Also fixes the number and order of calls: one for each entry, in list order.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{hint, "hint one"},
                                                                     {hint, "hint two"}}))
      << "the query is the trace's task hint, passed first";
}

TEST(KbCapture, EntryFromTheReportDiff) {
  Trace t = trace_with({{StepType::ToolCall, "fetch"}, {StepType::Reasoning, "plan the trip"}});
  TraceReport r;
  // The totals come from the report, not the trace, which has only two steps. 260 is the sum of
  // the diff's actual tokens, 100 + 60 + 100.
  r.total_steps = 3;
  r.total_tokens = 260;
  r.score.score = 88.5;
  r.score.grade = Grade::Good;
  std::string long_description(250, 'd');
  // One line of each action: the deleted step must vanish from the path, the other two stay. The
  // first description is 250 characters long, to be cut to 200.
  r.diff = {
      DiffLine{DiffAction::Keep, 1, "tool_call", long_description, std::nullopt, 100, std::nullopt},
      DiffLine{DiffAction::Delete, 2, "reasoning", "dup", "redundant", 60, 0},
      DiffLine{DiffAction::Trim, 3, "reasoning", "long", std::nullopt, 100, 40}};

  // Id and time are passed in, so the whole entry can be checked against fixed values.
  KgpEntry e = build_kb_entry_with(t, r, "id-1", "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(e.kb_id, "id-1");
  EXPECT_EQ(e.source_trace_id, "audited");
  EXPECT_EQ(e.agent_name, "Planner");
  EXPECT_EQ(e.task_hint, "plan the trip");
  EXPECT_EQ(e.tas_score, 88.5);
  EXPECT_EQ(e.grade, "GOOD");
  EXPECT_EQ(e.total_steps, 3u);
  EXPECT_EQ(e.total_tokens, 260u);
  // Kept steps hold on to their original ids, so the path goes from 1 to 3 with no renumbering.
  const std::vector<KgpStep> path = {
      KgpStep{1, "tool_call", std::string(200, 'd'), std::nullopt, 100, std::nullopt},
      KgpStep{3, "reasoning", "long", std::nullopt, 100, 40}};
  EXPECT_EQ(e.path, path);
  EXPECT_EQ(e.optimal_steps, 2u);
  EXPECT_EQ(e.optimal_tokens, 140u) << "40 suggested plus 100 actual";

  // With every step deleted the path is empty and both optimal figures are zero, not an error.
  r.diff = {DiffLine{DiffAction::Delete, 1, "tool_call", "x", std::nullopt, 100, 0}};
  KgpEntry empty = build_kb_entry_with(t, r, "id-2", "now");
  EXPECT_TRUE(empty.path.empty());
  EXPECT_EQ(empty.optimal_steps, 0u);
  EXPECT_EQ(empty.optimal_tokens, 0u);

  auto fresh = build_kb_entry(t, r);
  ASSERT_TRUE(fresh);
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      fresh->kb_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << fresh->kb_id;
  // The fraction of a second may be absent or have 3, 6 or 9 digits, and the offset is written as
  // +00:00, not Z.
  EXPECT_TRUE(std::regex_match(
      fresh->captured_at,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << fresh->captured_at;
  // The same trace and report give a new id at each call, so the id does not derive from the
  // content.
  EXPECT_NE(build_kb_entry(t, r)->kb_id, fresh->kb_id);
}

}  // namespace
}  // namespace kf
