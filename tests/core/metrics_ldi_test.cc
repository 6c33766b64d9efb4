/*
 * Tests loop detection in compute_ldi, the command normalising it relies on, and the flags later
 * written onto steps. Detection combines three searches: identical tool calls, commands equal
 * after normalising, and repeating patterns of steps. Where their findings overlap, the cases
 * expect the identical-call loop to win. The score relates the longest loop to the trace length,
 * and annotate_ldi_flags then uses the loops' step ids to find the steps to mark.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/json/json_value.h"
#include "core/metrics/ldi.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::trace_of_numbered;

TraceStep step_of(StepType type, std::string content = "thinking") {
  TraceStep s;
  s.step_type = type;
  s.content = std::move(content);
  return s;
}

TraceStep ldi_call(std::string tool, std::optional<JsonValue> params = std::nullopt,
                   std::optional<bool> success = std::nullopt) {
  // The content has to be built first, because the next statement moves the name out of tool.
  TraceStep s = step_of(StepType::ToolCall, "calling " + tool);
  s.tool_name = std::move(tool);
  s.tool_params = std::move(params);
  s.tool_success = success;
  return s;
}

TraceStep search(const char* q, std::optional<bool> success = std::nullopt) {
  return ldi_call("search", JsonValue{{"q", q}}, success);
}
TraceStep bash(const char* command) { return ldi_call("Bash", JsonValue{{"command", command}}); }
// Serves as the state-changing call in the loop cases: what was read before it may properly be
// read again.
TraceStep write_file() { return ldi_call("write_file", JsonValue{{"path", "notes.md"}}); }
TraceStep ldi_reasoning() { return step_of(StepType::Reasoning); }

// Steps get ids 0, 1, 2 ... in order.
// `count` tool calls that neither repeat nor form a command or a cycle.
std::vector<TraceStep> distinct_calls(std::size_t count) {
  std::vector<TraceStep> steps;
  for (std::size_t k = 0; k < count; ++k) steps.push_back(ldi_call("tool_" + std::to_string(k)));
  return steps;
}

DetectedLoop loop_of(std::vector<std::uint32_t> ids, LoopType type) {
  // The length is read before ids is moved from; afterwards the vector's size could no longer be
  // relied on.
  const std::uint64_t length = ids.size();
  return DetectedLoop{std::move(ids), length, type};
}

TEST(Ldi, EmptyTrace) { EXPECT_EQ(compute_ldi(Trace{}), (LdiResult{0.0, {}, 0, 0, true, 0.1})); }

// Identical calls share tool and parameters. A repeat after write_file is excused when its success
// is true or absent, but not when it is false. An excused repeat becomes the new reference: in
// search, write, search, search the loop is {2, 3}, without step 0.
TEST(Ldi, Phases) {
  using enum LoopType;
  // Commands loop when at least three normalise alike, as cat a/x.txt and cat b/y.txt both become
  // cat PATH. Unrelated steps may lie between them, giving {0, 2, 4}, but a state change splits
  // the run. If part of a run already belongs to an identical-call loop, the whole run is dropped,
  // so the third cat in that case is not reported.
  struct Case {
    const char* name;
    std::vector<TraceStep> steps;
    // Loops are expected in order of their first id, whichever search found them. For cycles the
    // ids cover the repeated pattern: three step types seen twice give 0 to 5, while six reasoning
    // steps report only 0 to 3.
    std::vector<DetectedLoop> loops;
  } cases[] = {
      {"three identical searches",
       {search("weather"), search("weather"), search("weather"), ldi_reasoning()},
       {loop_of({0, 1, 2}, StateHash)}},
      {"other parameters are another key",
       {search("weather"), search("news"), ldi_reasoning()},
       {}},
      {"state change between, repeat succeeded",
       {search("x", true), write_file(), search("x", true), ldi_reasoning()},
       {}},
      {"state change between, success absent", {search("x"), write_file(), search("x")}, {}},
      {"third call repeats the second",
       {search("x"), write_file(), search("x"), search("x")},
       {loop_of({2, 3}, StateHash)}},
      {"failed repeat is not excused",
       {search("x"), write_file(), search("x", false)},
       {loop_of({0, 2}, StateHash)}},
      {"steps without tool_name take no part in the state-hash search",
       {step_of(StepType::ToolCall, "a"), ldi_reasoning(), step_of(StepType::ToolCall, "a")},
       {}},
      {"same command, other paths",
       {bash("cat a/x.txt"), bash("cat b/y.txt"), bash("cat c/z.txt")},
       {loop_of({0, 1, 2}, ParametricRepeat)}},
      {"two commands are not enough", {bash("cat a/x.txt"), bash("cat b/y.txt")}, {}},
      {"state change splits the run",
       {bash("cat a/x.txt"), bash("cat b/y.txt"), write_file(), bash("cat c/z.txt")},
       {}},
      {"other steps between do not split",
       {bash("cat a/x.txt"), search("q"), bash("cat b/y.txt"), ldi_reasoning(),
        bash("cat c/z.txt")},
       {loop_of({0, 2, 4}, ParametricRepeat)}},
      {"run overlapping a state_hash loop is dropped",
       {bash("cat a/x.txt"), bash("cat a/x.txt"), bash("cat b/y.txt")},
       {loop_of({0, 1}, StateHash)}},
      {"six reasoning steps",
       {ldi_reasoning(), ldi_reasoning(), ldi_reasoning(), ldi_reasoning(), ldi_reasoning(),
        ldi_reasoning()},
       {loop_of({0, 1, 2, 3}, CycleDetect)}},
      {"window of three over step types",
       {ldi_reasoning(), step_of(StepType::Handoff), step_of(StepType::Unknown), ldi_reasoning(),
        step_of(StepType::Handoff), step_of(StepType::Unknown)},
       {loop_of({0, 1, 2, 3, 4, 5}, CycleDetect)}},
      {"cycle overlapping a state_hash loop is dropped",
       {search("x"), search("x"), search("x"), search("x")},
       {loop_of({0, 1, 2, 3}, StateHash)}},
      {"ordered by first id across phases",
       {bash("ls a/b"), bash("ls c/d"), bash("ls e/f"), search("q"), search("q")},
       {loop_of({0, 1, 2}, ParametricRepeat), loop_of({3, 4}, StateHash)}},
  };
  for (const Case& c : cases) {
    // Ids equal positions in these traces, so the ids in the expected loops can be read as indexes
    // into the case's steps.
    const LdiResult r = compute_ldi(trace_of_numbered(c.steps));
    EXPECT_EQ(r.loops, c.loops) << c.name;
    // Stays 0 when no loop is expected, which is also what the result must then report.
    std::uint64_t longest = 0;
    for (const DetectedLoop& loop : c.loops) longest = std::max(longest, loop.length);
    EXPECT_EQ(r.max_cycle_length, longest) << c.name;
    EXPECT_EQ(r.total_steps, c.steps.size()) << c.name;
  }
}

// A ratio of exactly 0.1 passes. 100 of 999 is 0.1001, which is reported as 0.1 yet fails, so the
// pass check must use the ratio before rounding.
TEST(Ldi, ScoreRoundingAndPass) {
  struct Case {
    const char* name;
    std::size_t steps;
    std::size_t loop;
    double score;
    bool pass;
  } cases[] = {
      {"ratio exactly 0.1 passes", 20, 2, 0.1, true},
      {"0.1001 rounds to 0.1 but fails", 999, 100, 0.1, false},
      {"one loop of three in four", 4, 3, 0.75, false},
  };
  for (const Case& c : cases) {
    std::vector<TraceStep> steps;
    // The identical searches form one loop of the wanted length at the front, and distinct calls
    // fill the trace up to the wanted total.
    for (std::size_t k = 0; k < c.loop; ++k) steps.push_back(search("same"));
    // The temporary vector lives until the loop ends, so its steps can be moved out one by one.
    for (TraceStep& s : distinct_calls(c.steps - c.loop)) steps.push_back(std::move(s));
    const LdiResult r = compute_ldi(trace_of_numbered(std::move(steps)));
    EXPECT_EQ(r.max_cycle_length, c.loop) << c.name;
    EXPECT_EQ(r.score, c.score) << c.name;
    EXPECT_EQ(r.pass, c.pass) << c.name;
    EXPECT_EQ(r.warning_threshold, 0.1) << c.name;
  }
  // Only ids 0 to 3 form the loop, so the score is 4 / 6, rounded to three decimals.
  const LdiResult six = compute_ldi(trace_of_numbered(std::vector<TraceStep>(6, ldi_reasoning())));
  EXPECT_EQ(six.score, 0.667);
  EXPECT_FALSE(six.pass);
}

TEST(Ldi, NormalizeCommandToken) {
  struct Case {
    const char* word;
    const char* normalised;
  } cases[] = {
      {"*.log", "GLOB"}, {"/tmp/*.log", "GLOB"},
      {"~/x", "PATH"},   {"./run", "PATH"},
      {"a/b", "PATH"},   {"-1", "NUM"},
      {"3.14", "NUM"},   {"1,000", "NUM"},
      {"+", "+"},        {"rc1.2", "rc1.2"},
      {"LS", "ls"},      {"2>&1", "2>&1"},
      {"'x'", "STR"},    {"a\"b", "STR"},
      {"`pwd`", "STR"},  {"'*.log'", "STR"},
      {"", ""},          {" \t", ""},
      {"|", "|"},        {"ÄB", "Äb"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_command_token(c.word), c.normalised) << c.word;
}

// The whole token must match: a longer run of bars, a cut-off redirection or a trailing space is
// rejected.
TEST(Ldi, ShellOperators) {
  for (const char* op : {"2>&1", "||", "&&", ">>", "2>", ">", "|", "&", ";", "<"}) {
    EXPECT_TRUE(is_shell_operator(op)) << op;
  }
  for (const char* other : {"", "|||", "2>&", "1>", ">&", "; "}) {
    EXPECT_FALSE(is_shell_operator(other)) << other;
  }
}

// The signature comes from the first parameter key, in a fixed order, that holds a non-blank
// string. The query key therefore beats cmd even when the object lists cmd first. Without a usable
// parameter, content is used, but only for command tools, whose names match in any letter case. A
// signature of nothing but placeholders or operators is refused, since unrelated commands would
// share it.
TEST(Ldi, CommandSignature) {
  auto with = [](TraceStep s, std::string content) {
    s.content = std::move(content);
    return s;
  };
  struct Case {
    const char* name;
    TraceStep step;
    std::optional<std::string> signature;
  } cases[] = {
      {"command key", bash("cat a/x.txt"), "cat PATH"},
      {"words normalised and joined", bash("  grep -n 'foo'  src/*.cc  2>&1 | head -5"),
       "grep -n STR GLOB 2>&1 | head NUM"},
      {"blank key passed over", ldi_call("db", JsonValue{{"command", "  "}, {"query", "SELECT 1"}}),
       "select NUM"},
      {"non-string key passed over", ldi_call("db", JsonValue{{"command", 5}, {"sql", "drop x"}}),
       "drop x"},
      {"key order of the list, not of the object",
       ldi_call("db", JsonValue{{"cmd", "ls"}, {"query", "find y"}, {"statement", "z"}}), "find y"},
      {"longest command tool name", with(ldi_call("TERMINAL"), "ls"), "ls"},
      {"longer tool name", with(ldi_call("terminals"), "ls"), std::nullopt},
      {"content of a command tool", with(ldi_call("PSQL"), " select * from t "),
       "select GLOB from t"},
      {"blank content of a command tool", with(ldi_call("psql"), "  "), std::nullopt},
      {"content when params are not an object",
       with(ldi_call("sh", JsonValue::array({"x"})), "echo hi"), "echo hi"},
      {"other tool names do not use content", with(ldi_call("grep"), "grep foo"), std::nullopt},
      {"only placeholders", bash("'x'"), std::nullopt},
      {"only operators", bash("| &&"), std::nullopt},
      {"type not consulted",
       [] {
         TraceStep s = step_of(StepType::Reasoning);
         s.tool_params = JsonValue{{"code", "print(1)"}};
         return s;
       }(),
       "print(1)"},
      {"no tool fields", ldi_reasoning(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(command_signature(c.step), c.signature) << c.name;
}

// Positions 0 and 2 both carry id 0, and the later one wins.
TEST(Ldi, IndexStepsByIdKeepsTheLastPosition) {
  Trace t = trace_of_numbered({ldi_reasoning(), ldi_reasoning(), ldi_reasoning()});
  t.steps[2].id = 0;
  const auto index = index_steps_by_id(t.steps);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at(0), 2u);
  EXPECT_EQ(index.at(1), 1u);
}

// The loops are written by hand, so flagging is tested apart from detection. The first id of a
// loop gets LoopStart and the full chain; the others get Loop with a text that depends on the
// loop's type. Flags and details already on a step are kept, and new ones are appended.
TEST(Ldi, FlagDetails) {
  Trace t =
      trace_of_numbered({search("a"), ldi_reasoning(), search("b"), search("c"), ldi_reasoning()});
  // These ids differ from the positions, so a lookup that confused the two would mark the wrong
  // steps.
  t.steps[0].id = 3;
  t.steps[2].id = 5;
  t.steps[3].id = 9;
  t.steps[1].id = 20;
  t.steps[4].id = 21;
  t.steps[0].flags.push_back(StepFlag::Redundant);
  t.steps[0].flag_details.push_back("earlier");
  LdiResult r;
  r.loops = {loop_of({3, 5, 9}, LoopType::StateHash), loop_of({7, 20, 21}, LoopType::CycleDetect)};
  annotate_ldi_flags(t.steps, r);
  EXPECT_EQ(t.steps[0].flags, (std::vector<StepFlag>{StepFlag::Redundant, StepFlag::LoopStart}));
  EXPECT_EQ(t.steps[0].flag_details, (std::vector<std::string>{"earlier", "cycle: 3→5→9"}));
  for (std::size_t p : {2u, 3u}) {
    EXPECT_EQ(t.steps[p].flags, (std::vector<StepFlag>{StepFlag::Loop})) << p;
    EXPECT_EQ(t.steps[p].flag_details,
              (std::vector<std::string>{"re-fetching data already retrieved at step 3"}))
        << p;
  }
  // Step 7 does not exist: nobody gets LOOP_START, the others still LOOP.
  for (std::size_t p : {1u, 4u}) {
    EXPECT_EQ(t.steps[p].flags, (std::vector<StepFlag>{StepFlag::Loop})) << p;
    EXPECT_EQ(t.steps[p].flag_details, (std::vector<std::string>{"redundant re-evaluation"})) << p;
  }
}

// Id 1 occurs at positions 1 and 3, and only position 1 is marked. Unlike index_steps_by_id,
// flagging goes by the first step with an id.
TEST(Ldi, FlagsFollowTheResultAndMarkTheFirstStepWithAnId) {
  Trace t = trace_of_numbered({search("x"), search("x"), ldi_reasoning()});
  t.steps.push_back(t.steps[1]);  // a later step that repeats id 1
  t.steps[3].content = "other";
  annotate_ldi_flags(t.steps,
                     compute_ldi(trace_of_numbered({search("x"), search("x"), ldi_reasoning()})));
  EXPECT_EQ(t.steps[0].flag_details, (std::vector<std::string>{"cycle: 0→1"}));
  EXPECT_EQ(t.steps[1].flag_details,
            (std::vector<std::string>{"re-fetching data already retrieved at step 0"}));
  EXPECT_TRUE(t.steps[3].flags.empty());
}

}  // namespace
}  // namespace kf
