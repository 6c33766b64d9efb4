/*
 * Checks the helpers that turn trace steps into text and small lookup structures: call keys,
 * comparison text, prose without code, goal text, state-change tests, prefix counts and an index
 * from step id to position. Most tests walk a table of named cases whose steps come from one small
 * factory, which parses tool parameters from JSON text. The prefix counts rest on the same notion
 * of a state-changing step that an earlier test pins down. The action-step selection returns
 * pointers into the caller's vector, so that vector must stay in place while they are used.
 */
#include "core/metrics/step_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_record.h"
#include "core/metrics/format_ids.h"
#include "core/text/packed_texts.h"

namespace kf {
namespace {

// The function shares its name with the json namespace. That works because a name before :: is
// looked up only among namespaces and types, so the call inside still reaches the namespace.
JsonValue json(std::string_view text) {
  auto v = json::from_json_text<JsonValue>(text);
  // ASSERT can't be used in a function that returns a value. A bad text is therefore recorded as a
  // failure, and a default value is returned so the test can go on.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

TraceStep step_text_make_step(StepType type, std::string content = "",
                              std::optional<std::string> tool_name = std::nullopt,
                              std::optional<std::string_view> params_json = std::nullopt) {
  TraceStep step;
  step.step_type = type;
  step.content = std::move(content);
  step.tool_name = std::move(tool_name);
  // No text leaves the parameters unset, while the text "null" sets them to a JSON null. The call
  // key tells these apart: one ends after the last colon, the other in null.
  if (params_json) step.tool_params = json(*params_json);
  return step;
}

// The key is type, name and parameters joined by colons, with "none" for a missing name. Members
// are sorted, so {"b": 1, "a": "x y"} and the same members in the other order give one key. The
// name keeps its blanks and capitals.
TEST(ToolCallKey, JoinsTypeNameAndSortedCompactParams) {
  const struct {
    const char* name;
    TraceStep step;
    std::string expected;
  } cases[] = {
      {"reasoning without tool fields", step_text_make_step(StepType::Reasoning, "think"),
       "reasoning:none:"},
      {"members in byte order",
       step_text_make_step(StepType::ToolCall, "", "search", R"({"b": 1, "a": "x y"})"),
       R"(tool_call:search:{"a":"x y","b":1})"},
      {"nested objects sorted too",
       step_text_make_step(StepType::ToolCall, "", "q", R"({"z": {"d": [1, 2.5], "c": null}})"),
       R"(tool_call:q:{"z":{"c":null,"d":[1,2.5]}})"},
      {"tool name as written", step_text_make_step(StepType::Handoff, "", " Search Tool "),
       "handoff: Search Tool :"},
      {"params present as null", step_text_make_step(StepType::Unknown, "", std::nullopt, "null"),
       "unknown:none:null"},
      {"large float in JSON number layout",
       step_text_make_step(StepType::ToolCall, "", "n", R"({"v": 1e16})"),
       R"(tool_call:n:{"v":1e16})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_key(c.step), c.expected) << c.name;

  // Packed back to back, each key reads back whole, the first and an empty
  // one included.
  text::PackedTexts packed;
  packed.add("");
  for (const auto& c : cases) {
    // The callback appends to the string it is handed instead of returning a new one, so a key can
    // be written straight into its place.
    packed.add_written([&c](std::string& out) { append_tool_call_key(out, c.step); });
  }
  // The size is asserted before indexing. The extra one is the empty text added first, which also
  // shifts case k to position k + 1.
  ASSERT_EQ(packed.size(), std::size(cases) + 1);
  EXPECT_EQ(packed[0], "");
  for (std::size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(packed[k + 1], cases[k].expected);
}

// Only tool calls with a name can count. Names such as Bash, sh or SQL are matched whole, ignoring
// case, and judged by their parameters; other names are judged by a verb inside them, so
// "reset_password" counts through "set_". The rm pattern needs a blank before it: "cd src && rm
// -rf build" matches, but rm straight after the opening quote does not.
TEST(IsStateChanging, VerbsRunnersAndPatterns) {
  const struct {
    const char* name;
    TraceStep step;
    bool expected;
  } cases[] = {
      {"runner with a read command",
       step_text_make_step(StepType::ToolCall, "", "Bash", R"({"command": "ls -la"})"), false},
      {"runner with rm between blanks",
       step_text_make_step(StepType::ToolCall, "", "Bash",
                           R"({"command": "cd src && rm -rf build"})"),
       true},
      {"rm right after the opening quote",
       step_text_make_step(StepType::ToolCall, "", "bash", R"({"command": "rm -rf build"})"),
       false},
      {"redirect anywhere",
       step_text_make_step(StepType::ToolCall, "", "sh", R"({"cmd": "make 2>&1"})"), true},
      {"pattern matched after lower-casing",
       step_text_make_step(StepType::ToolCall, "", "SQL", R"({"q": "UPDATE users SET x = 1"})"),
       true},
      {"runner names are exact",
       step_text_make_step(StepType::ToolCall, "", "bash_runner",
                           R"({"command": "x && rm -rf y"})"),
       false},
      {"runner without params", step_text_make_step(StepType::ToolCall, "", "bash"), false},
      {"verb without params", step_text_make_step(StepType::ToolCall, "", "Edit"), true},
      {"verb inside a name: post", step_text_make_step(StepType::ToolCall, "", "post_message"),
       true},
      {"verb inside a name: write", step_text_make_step(StepType::ToolCall, "", "TodoWrite"), true},
      {"verb inside a name: set_", step_text_make_step(StepType::ToolCall, "", "reset_password"),
       true},
      {"read tool",
       step_text_make_step(StepType::ToolCall, "", "read_file", R"({"path": "/tmp/x > y"})"),
       false},
      {"tool call without a name",
       step_text_make_step(StepType::ToolCall, "", std::nullopt, R"({"command": " rm x"})"), false},
      {"reasoning step named write", step_text_make_step(StepType::Reasoning, "", "write"), false},
      {"handoff named send", step_text_make_step(StepType::Handoff, "", "send_email"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_state_changing(c.step), c.expected) << c.name;
}

TEST(StepCompareText, AppendsOutputAfterOneSpace) {
  TraceStep step = step_text_make_step(StepType::ToolCall, "run tests");
  EXPECT_EQ(step_compare_text(step), "run tests");
  // An output that is present but empty still adds the separating space, so it differs from a step
  // with no output at all.
  step.output = "";
  EXPECT_EQ(step_compare_text(step), "run tests ");
  step.output = "3 passed";
  EXPECT_EQ(step_compare_text(step), "run tests 3 passed");
}

// The keys have a fixed priority of their own. "query" wins over "instruction" although it sorts
// later. Blank strings and values that are not strings are passed over, and the chosen text is
// trimmed.
TEST(TaskGoalText, FirstNonBlankStringInKeyOrder) {
  const struct {
    const char* name;
    const char* metadata;
    std::optional<std::string> expected;
  } cases[] = {
      {"blank, number, then padded string",
       R"({"task": "  ", "goal": 42, "objective": " Book a flight "})", "Book a flight"},
      {"key order, not map order", R"({"instruction": "last", "query": "earlier"})", "earlier"},
      {"unicode white space trimmed", "{\"question\": \"\\u3000Why?\\u00a0\\n\"}", "Why?"},
      {"other keys ignored", R"({"prompt": "not a goal key", "task": null})", std::nullopt},
      {"empty metadata", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    Trace trace;
    trace.metadata = json(c.metadata).get<JsonObject>();
    EXPECT_EQ(task_goal_text(trace), c.expected) << c.name;
  }
}

// Text without a fence comes back unchanged. Otherwise prose lines end in a line feed and literals
// in a space. From cp "a b.txt" /tmp/x -v 42 the quotation comes first, then the path and the
// number, while the command and the option are dropped. If nothing would remain, the original text
// is returned.
TEST(StepProseText, KeepsProseAndCodeLiterals) {
  const struct {
    const char* name;
    std::string content;
    std::string expected;
  } cases[] = {
      {"no fence: byte for byte", "Plan:\r\n  do it  ", "Plan:\r\n  do it  "},
      {"two backticks are no fence", "use ``x`` here", "use ``x`` here"},
      {"prose, literals of a code line, prose",
       "Plan:\n```bash\ncp \"a b.txt\" /tmp/x -v 42\n```\nDone", "Plan:\na b.txt /tmp/x 42 Done\n"},
      {"only a block without literals", "```\nls\n```", "```\nls\n```"},
      {"fence markers may be indented; CR before LF dropped",
       "Intro\r\n   ```py\r\nopen('data.csv')\r\n  ```\r\nEnd\r\n", "Intro\ndata.csv End\n"},
      {"closed quotations first, then an open one, then words",
       "```\nrun ./x 'b' \"a's\" 7 \"open\n```", "b a's open ./x 7 "},
      {"blank quotations and options dropped", "```\ngrep '  ' --force=/x -rf *.log a.b a. 4a\n```",
       "*.log a.b "},
      {"unclosed fence runs to the end", "Text\n```\ncat /etc/hosts", "Text\n/etc/hosts "},
      {"a quotation does not continue onto the next line", "```\necho 'one\ntwo'\n```", "one "},
      {"empty prose lines are kept", "a\n\n```\nx\n```\n", "a\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(step_prose_text(step_text_make_step(StepType::Reasoning, c.content)), c.expected)
        << c.name;
  }
}

TEST(ActionSteps, ReasoningAndWordyToolCalls) {
  // Twelve words is the least a tool call needs to be kept, so the two strings sit on either side
  // of that limit. Blanks outside ASCII separate words but add none: trailing ones leave eleven at
  // eleven, while an em space before "twelve" makes it twelve.
  const std::string twelve = "one two three four five six seven eight nine ten eleven twelve";
  const std::string eleven = "one two three four five six seven eight nine ten eleven";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "word ";
  std::vector<TraceStep> steps = {
      step_text_make_step(StepType::Reasoning, ""),                            // 0: kept
      step_text_make_step(StepType::ToolCall, twelve, "search"),               // 1: kept
      step_text_make_step(StepType::ToolCall, eleven + "\u00a0\u3000 ", "x"),  // 2: 11 words
      step_text_make_step(StepType::Handoff, hundred),                         // 3: never
      step_text_make_step(StepType::Unknown, hundred),                         // 4: never
      step_text_make_step(StepType::ToolCall, eleven + "\u2003twelve"),        // 5: kept (em space)
  };
  // Comparing pointers checks that the result refers to the caller's own steps, in order, and not
  // to copies.
  std::vector<const TraceStep*> expected = {&steps[0], &steps[1], &steps[5]};
  EXPECT_EQ(action_steps(steps), expected);
  EXPECT_TRUE(action_steps(std::vector<TraceStep>{}).empty());
}

TEST(StepPrefixCounts, StrictlyBetweenUsesPrefixCounts) {
  std::vector<TraceStep> steps = {
      step_text_make_step(StepType::ToolCall, "", "read"),   // 0
      step_text_make_step(StepType::ToolCall, "", "write"),  // 1: state-changing
      step_text_make_step(StepType::ToolCall, "", "read"),   // 2
      step_text_make_step(StepType::Reasoning),              // 3
      step_text_make_step(StepType::ToolCall, "", "read"),   // 4
  };
  const StepPrefixCounts changes = state_change_counts(steps);
  const struct {
    std::size_t a, b;
    bool expected;
  } cases[] = {{0, 2, true},  {2, 0, true}, {0, 1, false}, {1, 2, false}, {1, 4, false},
               {2, 4, false}, {0, 4, true}, {3, 3, false}, {0, 99, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(changes.any_strictly_between(c.a, c.b), c.expected) << c.a << ".." << c.b;
  }
  EXPECT_EQ(changes.count(0, 5), 1u);
  // A reversed range must give zero. Subtracting the prefix counts directly would be 0 - 1, which
  // wraps to a huge unsigned number.
  EXPECT_EQ(changes.count(2, 1), 0u);
  EXPECT_EQ(StepPrefixCounts().count(0, 10), 0u);
}

// The id lists range from gapless runs through ascending ids with gaps to repeats and descents, so
// a shortcut that suits one order can't go wrong unnoticed in another. The largest 32-bit id is
// included to catch overflow.
TEST(FirstStepIndex, FindsTheFirstStepOfAnIdInEveryOrder) {
  constexpr std::uint32_t kMax = 4294967295u;
  const struct {
    const char* name;
    std::vector<std::uint32_t> ids;
  } orders[] = {
      {"none", {}},
      {"one after another", {5, 6, 7, 8}},
      {"one after another up to the largest id", {kMax - 2, kMax - 1, kMax}},
      {"ascending with gaps", {2, 5, 9, kMax}},
      {"repeats and a descent", {7, 3, 7, kMax, 3}},
      {"equal neighbours", {4, 4, 5}},
  };
  for (const auto& order : orders) {
    std::vector<TraceStep> steps(order.ids.size());
    for (std::size_t p = 0; p < steps.size(); ++p) steps[p].id = order.ids[p];
    const FirstStepIndex index(steps);
    // Every id of the steps and its neighbours, against a plain scan.
    std::vector<std::uint32_t> probes = {0, 1, kMax};
    // For the largest id, id + 1 wraps to 0, which is well defined for unsigned numbers and just
    // probes 0 again.
    for (std::uint32_t id : order.ids) probes.insert(probes.end(), {id - 1, id, id + 1});
    for (std::uint32_t id : probes) {
      std::optional<std::size_t> first;
      // The scan stops at the first hit, so in {7, 3, 7, ...} id 7 must give position 0, not 2. An
      // id that is not there leaves the optional empty, and the index must agree.
      for (std::size_t p = 0; p < steps.size() && !first; ++p) {
        if (steps[p].id == id) first = p;
      }
      EXPECT_EQ(index.find(id), first) << order.name << ", id " << id;
    }
  }
}

// Flags and details are parallel lists: entry i of one belongs to entry i of the other. Appending
// must extend both and leave earlier entries alone.
TEST(StepFlags, AppendKeepsFlagsAndDetailsInStep) {
  TraceStep step;
  step.flags = {StepFlag::OverDepth};
  step.flag_details = {"from input"};
  append_flag(step, StepFlag::Loop, "redundant re-evaluation");
  EXPECT_EQ(step.flags, (std::vector<StepFlag>{StepFlag::OverDepth, StepFlag::Loop}));
  EXPECT_EQ(step.flag_details, (std::vector<std::string>{"from input", "redundant re-evaluation"}));
  EXPECT_TRUE(has_flag(step, StepFlag::Loop));
  EXPECT_FALSE(has_flag(step, StepFlag::Redundant));
}

TEST(U32sToStrings, DecimalTextsInOrder) {
  EXPECT_TRUE(u32s_to_strings({}).empty());
  // The list is unsorted and ends with the largest 32-bit value, which would come out negative if
  // it were formatted as a signed number.
  const std::vector<std::uint32_t> ids = {3, 0, 10, 4294967295u};
  EXPECT_EQ(u32s_to_strings(ids), (std::vector<std::string>{"3", "0", "10", "4294967295"}));
}

TEST(StepPairsToStrings, PlusJoinedPairsInOrder) {
  EXPECT_TRUE(step_pairs_to_strings({}).empty());
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs = {
      {3, 4}, {9, 2}, {0, 4294967295u}};
  // The pair {9, 2} stays "9+2": neither the two ids nor the list of pairs is sorted.
  EXPECT_EQ(step_pairs_to_strings(pairs), (std::vector<std::string>{"3+4", "9+2", "0+4294967295"}));
}

}  // namespace
}  // namespace kf
