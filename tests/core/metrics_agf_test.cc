/*
 * Runs compute_grounding over small traces and compares its score, counts and ungrounded literals
 * with hand-worked values, then tests the helpers that pull literals out of parameters and text.
 * Evidence grows as the steps of a trace go by, so the order and ids of the steps are part of what
 * a case states. Most tests are tables of named cases run by one loop. The last one uses random
 * traces and recomputes the answer with a plain find.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json_value.h"
#include "core/metrics/agf.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::trace_of;

TraceStep think(std::uint32_t id, std::string content) {
  TraceStep s;
  s.id = id;
  s.step_type = StepType::Reasoning;
  s.content = std::move(content);
  return s;
}

// The content "calling" holds no slash, dot or digit, so it gives no literal and grounds none of
// those used in these cases.
TraceStep call(std::uint32_t id, std::optional<std::string> tool, JsonValue params,
               std::optional<std::string> output = std::nullopt) {
  TraceStep s;
  s.id = id;
  s.step_type = StepType::ToolCall;
  s.content = "calling";
  s.tool_name = std::move(tool);
  s.tool_params = std::move(params);
  s.output = std::move(output);
  return s;
}

TraceStep read(std::uint32_t id, const char* path,
               std::optional<std::string> output = std::nullopt) {
  return call(id, "read_file", JsonValue{{"path", path}}, std::move(output));
}

// The third field tells a tool parameter from claim text and is compared as well, so action(5,
// "x") and claim(5, "x") count as different results.
UngroundedLiteral action(std::uint32_t id, std::string literal) {
  return {id, std::move(literal), "action_param"};
}
UngroundedLiteral claim(std::uint32_t id, std::string literal) {
  return {id, std::move(literal), "claim"};
}

// With nothing to check, both ratios stay unset instead of becoming 0, and the score is 1.0 and
// passes.
TEST(Agf, NothingCheckedScoresOne) {
  const AgfResult expected{1.0, {}, {}, 0, {}, true, 0.7};
  EXPECT_EQ(compute_grounding(Trace{}), expected);
  TraceStep no_params = call(1, "search", JsonValue{});
  // call() fills the parameters in, so they are removed again here to get a tool call without
  // them.
  no_params.tool_params.reset();
  EXPECT_EQ(compute_grounding(trace_of({no_params})), expected);
  // A reasoning step without literals checks nothing either.
  EXPECT_EQ(compute_grounding(trace_of({think(1, "all done, nothing more to say")})), expected);
}

// The score averages the ratios that exist. In the third case 2 of 3 paths and 1 of 2 claims are
// grounded, so it is (0.6667 + 0.5) / 2 = 0.583; pooling the five literals would give 3/5 = 0.6.
// When just one kind of literal occurs, its ratio is the score and the other stays unset.
TEST(Agf, ScoreFromTheRatiosPresent) {
  struct Case {
    const char* name;
    Trace trace;
    AgfResult expected;
  } cases[] = {
      {"only action literals",
       trace_of({read(1, "src/a.rs"), read(2, "src/b.rs"), read(3, "src/c.rs")}, "see src/a.rs"),
       {0.333, 0.333, {}, 3, {action(2, "src/b.rs"), action(3, "src/c.rs")}, false, 0.7}},
      {"only claims",
       trace_of({think(1, "the answer is 42 and 17")}, "what is 42?"),
       {0.5, {}, 0.5, 2, {claim(1, "17")}, false, 0.7}},
      {"mean of the unrounded ratios",
       trace_of({read(1, "src/a.rs"), read(2, "src/b.rs"), read(3, "src/c.rs"),
                 think(4, "done with 11 and 22")},
                "see src/a.rs and src/b.rs, then 11"),
       {0.583, 0.667, 0.5, 5, {action(3, "src/c.rs"), claim(4, "22")}, false, 0.7}},
      {"exactly 0.7 passes",
       [] {
         // One-digit names keep the paths from being substrings of one another; with an eleventh,
         // dir/f10 in the task would also ground dir/f1. The task names f0 to f6, so 7 of 10 are
         // grounded.
         std::vector<TraceStep> steps;
         for (std::uint32_t k = 0; k < 10; ++k) {
           steps.push_back(read(k, ("dir/f" + std::to_string(k)).c_str()));
         }
         return trace_of(std::move(steps), "dir/f0 dir/f1 dir/f2 dir/f3 dir/f4 dir/f5 dir/f6");
       }(),
       {0.7,
        0.7,
        {},
        10,
        {action(7, "dir/f7"), action(8, "dir/f8"), action(9, "dir/f9")},
        true,
        0.7}},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_grounding(c.trace), c.expected) << c.name;
}

// Tools whose names tell of writing, editing, creating, appending or inserting are left out,
// whatever the case of the letters, as CreateFile and EDITOR show. A call without a tool name is
// still checked.
TEST(Agf, WhichToolCallsAreChecked) {
  struct Case {
    std::optional<std::string> tool;
    bool checked;
  } cases[] = {
      {"write_file", false}, {"str_replace_editor", false}, {"CreateFile", false},
      {"append_log", false}, {"db_insert", false},          {"EDITOR", false},
      {"read_file", true},   {std::nullopt, true},          {"search", true},
  };
  for (const Case& c : cases) {
    const AgfResult r =
        compute_grounding(trace_of({call(1, c.tool, JsonValue{{"path", "a/b.txt"}})}));
    EXPECT_EQ(r.checked_literals, c.checked ? 1u : 0u) << c.tool.value_or("(none)");
  }
  // Only tool_call steps: a handoff with tool parameters is not an action.
  TraceStep odd = call(1, "read_file", JsonValue{{"path", "a/b.txt"}});
  odd.step_type = StepType::Handoff;
  EXPECT_EQ(compute_grounding(trace_of({odd})).checked_literals, 0u);
}

// The evidence for a step is the task, its own input_context and what earlier steps left behind.
// Actions and claims differ in one point: earlier reasoning grounds an action but not a claim,
// while tool output grounds both. The expected lists are in step order, so a claim in step 2 comes
// before an action in step 3.
TEST(Agf, EvidenceOfEachKind) {
  auto with_input = [](TraceStep s, std::string input) {
    s.input_context = std::move(input);
    return s;
  };
  struct Case {
    const char* name;
    Trace trace;
    std::vector<UngroundedLiteral> ungrounded;
  } cases[] = {
      {"task grounds, lower-cased substring",
       trace_of({read(1, "src/Main.rs")}, "see src/main.rs"),
       {}},
      {"loose substring match",
       trace_of({call(1, "calc", JsonValue{{"n", 42}})}, "ticket 1423"),
       {}},
      {"task that is not a string is empty",
       [] {
         // The path is present under both keys, yet neither counts: a task of the wrong type is
         // read as empty and does not fall back to the goal.
         Trace t = trace_of({read(1, "src/main.rs")});
         t.metadata["task"] = JsonValue::array({"src/main.rs"});
         t.metadata["goal"] = "src/main.rs";
         return t;
       }(),
       {action(1, "src/main.rs")}},
      {"own input_context grounds the step",
       trace_of({with_input(read(1, "etc/hosts"), "look at etc/hosts")}),
       {}},
      {"own content and output do not",
       [] {
         // A step is checked before its own content and output join the evidence; otherwise a call
         // could ground its parameters by naming them.
         TraceStep s = read(1, "etc/hosts", "etc/hosts: 3 lines");
         s.content = "read etc/hosts";
         return trace_of({s});
       }(),
       {action(1, "etc/hosts")}},
      {"earlier reasoning grounds an action, not a claim",
       trace_of({think(1, "I will open lib/util.py"), read(2, "lib/util.py"),
                 think(3, "The bug is in lib/util.py")}),
       {claim(3, "lib/util.py")}},
      {"tool output grounds both",
       trace_of({read(1, "conf/app.toml", "port = 8080"),
                 call(2, "curl", JsonValue{{"port", 8080}}), think(3, "It listens on 8080")}),
       {action(1, "conf/app.toml")}},
      {"claim step's own input_context grounds the claim",
       trace_of({with_input(think(1, "The limit is 500"), "limit: 500")}),
       {}},
      {"claim step's own content does not",
       trace_of({think(1, "The limit is 500, yes 500")}),
       {claim(1, "500")}},
      {"only the last reasoning step is the claim",
       trace_of({think(1, "try 300"), think(2, "use 400"), read(3, "x/y")}),
       {claim(2, "400"), action(3, "x/y")}},
      {"steps bearing the claim id are checked too",
       [] {
         // The claim is found by step id, not by position. Both steps have id 5, so the tool
         // call's content is read as claim text too and 99 is reported ahead of 77.
         TraceStep s = call(5, "lookup", JsonValue{{"q", "abc"}});
         s.content = "looking up 99";
         return trace_of({s, think(5, "value 77")});
       }(),
       {claim(5, "99"), claim(5, "77")}},
      {"same literal in two steps is checked twice",
       trace_of({read(1, "a/b"), read(2, "a/b")}),
       {action(1, "a/b"), action(2, "a/b")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_grounding(c.trace).ungrounded, c.ungrounded) << c.name;
  }
}

TEST(Agf, LiteralsAreSortedDeduplicatedAndCut) {
  // 4 + 100 = 104 bytes, longer than the 80 that are kept in the reported literal.
  const std::string long_path = "dir/" + std::string(100, 'x');
  const Trace t = trace_of(
      {call(1, "multi", JsonValue{{"b", "zz/top a/b a/b"}, {"a", long_path}, {"c", "B/A"}})});
  const AgfResult r = compute_grounding(t);
  EXPECT_EQ(r.checked_literals, 4u);  // a/b once
  // Byte order: upper case first.
  EXPECT_EQ(r.ungrounded, (std::vector<UngroundedLiteral>{action(1, "B/A"), action(1, "a/b"),
                                                          action(1, long_path.substr(0, 80)),
                                                          action(1, "zz/top")}));
  // Checked whole: a prefix of it in the evidence is not enough.
  const Trace grounded = trace_of({call(1, "x", JsonValue{{"a", long_path}})}, long_path);
  EXPECT_TRUE(compute_grounding(grounded).ungrounded.empty());
  // The evidence here equals the shortened form that the report would show, and the literal still
  // counts as ungrounded because the match uses all 104 bytes.
  const Trace cut = trace_of({call(1, "x", JsonValue{{"a", long_path}})}, long_path.substr(0, 80));
  EXPECT_EQ(compute_grounding(cut).ungrounded.size(), 1u);
}

// Literals come back in the order of the values, not sorted: 10, 1.5, -3 stays as it is. The limit
// for numbers counts characters of the written form, so -3 is kept and 7 is dropped.
TEST(Agf, CollectParamLiterals) {
  struct Case {
    const char* name;
    JsonValue value;
    std::vector<std::string> literals;
  } cases[] = {
      {"one-digit number", 7, {}},
      {"numbers of two characters or more",
       JsonValue::array({10, 1.5, -3, 7}),
       {"10", "1.5", "-3"}},
      {"float in writer layout", 1e16, {"1e16"}},
      {"null and booleans", JsonValue::array({nullptr, true, false}), {}},
      {"object values in key order, keys ignored",
       JsonValue{{"z/key", "b/b"}, {"a", JsonValue::array({"a/a", 12})}},
       {"a/a", "12", "b/b"}},
      {"apostrophes quote in parameters", "grep -n 'foo bar' src/", {"foo bar", "src/"}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect_param_literals(c.value), c.literals) << c.name;
}

// Quoted passages come first in the result, then the words left over once the passages are taken
// out. That is why x."quoted"yz gives quoted and then x.yz, the two ends having closed up. An
// unclosed quote runs to the end of the text. The length of a passage is judged without its outer
// blanks, so " abc " is dropped, but " abcd " is returned with its blanks.
TEST(Agf, ExtractTextLiterals) {
  struct Case {
    const char* text;
    bool single_quotes;
    std::vector<std::string> literals;
  } cases[] = {
      {"it's done", false, {}},
      {"it's done", true, {"s done"}},  // the apostrophe opens a passage
      {"3.14 version2", false, {"3.14"}},
      {"v1.2 1.2 abc.d a.bc", false, {"v1.2", "abc.d", "a.bc"}},
      {"(src/lib.rs), \"path.txt\" `x.y.z`", false, {"path.txt", "src/lib.rs", "x.y.z"}},
      {"-n --flag [a/b] {x/y} $HOME/x ~/z *.rs a?b/c 12 1", false, {"12"}},
      {"\"abc\" \" abc \" \" abcd \" \"abcd\"", false, {" abcd ", "abcd"}},
      {"'$HOME/x' '[a-z]*' 'ok fine'", true, {"ok fine"}},
      {"say \"hello world", false, {"hello world"}},
      {"x.\"quoted\"yz", false, {"quoted", "x.yz"}},
      // Inside a passage only its own quote character closes it.
      {"\"it's\" 'a \"b' c/d", true, {"it's", "a \"b", "c/d"}},
      {"\"\"abc/d", false, {"abc/d"}},
      {"a/b \"", false, {"a/b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_text_literals(c.text, c.single_quotes), c.literals)
        << c.text << " single_quotes=" << c.single_quotes;
  }
}

// Brackets, $, ^, backslash, * and ? make a text noise wherever they stand. Beyond that the share
// of symbols decides: a-b-c has 2 in 5 characters and is kept, a-b-c- has 3 in 6 and is noise.
// Accented letters are not symbols.
TEST(Agf, NoiseLiterals) {
  struct Case {
    const char* text;
    bool noise;
  } cases[] = {
      {"", true},           {"   ", true},          {"[a-z]", true},        {"{x}", true},
      {"$HOME/x", true},    {"(group)", true},      {"^start", true},       {"a\\b", true},
      {"a*b", true},        {"why?", true},         {"print $1 now", true}, {"x [:alpha:]", true},
      {"awk {print", true}, {"a-b-c", false},       {"a-b-c-", true},       {"hello world", false},
      {"  [x", true},       {"src/main.rs", false}, {"é/ü/ß", false},       {"--==", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_noise_literal(c.text), c.noise) << c.text;
}

// Trimming goes on from both ends until a character outside the set is met, so nested quotes,
// brackets and commas all go. Square brackets stay, which leaves them for the noise check to see.
// A space is no symbol, but a tab is.
TEST(Agf, PunctuationAndSymbols) {
  EXPECT_EQ(trim_literal_punctuation("\"(src/a.rs),\""), "src/a.rs");
  EXPECT_EQ(trim_literal_punctuation("`x`;:!?*."), "x");
  EXPECT_EQ(trim_literal_punctuation("[a]"), "[a]");
  EXPECT_EQ(trim_literal_punctuation(",.;"), "");
  EXPECT_EQ(count_symbol_chars("a b-c_1"), 2u);
  EXPECT_EQ(count_symbol_chars("ü٣ 中"), 0u);
  EXPECT_EQ(count_symbol_chars("\t→"), 2u);
}

// The one-pass lookup agrees with a plain substring search of the evidence
// as it stood at each check, also for literals that overlap, nest and
// repeat in the evidence.
TEST(Agf, MatchesAPlainSearchOfTheGrowingEvidence) {
  // A fixed seed makes each run produce the same traces, so a failing round can be repeated. The
  // product wraps modulo 2^64, and the upper bits are used because the low bits of such a
  // generator repeat after short periods.
  std::uint64_t state = 12345;
  auto next = [&state](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  // Both bounds are included. The tiny alphabets used below make words overlap and contain one
  // another often.
  auto random_text = [&](std::size_t min, std::size_t max, std::string_view alphabet) {
    std::string text;
    const std::size_t length = min + next(max - min + 1);
    for (std::size_t k = 0; k < length; ++k) text += alphabet[next(alphabet.size())];
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<TraceStep> steps;
    std::vector<UngroundedLiteral> expected;
    std::string evidence;
    for (std::uint32_t id = 0; id < 8; ++id) {
      JsonValue params = JsonValue::object();
      std::vector<std::string> words;
      for (int k = 0; k < 3; ++k) {
        // The slash makes each word a literal, and without blanks or quotes it stays in one piece.
        // At 2 to 9 bytes it is also far from the 80 byte cut.
        words.push_back(random_text(1, 4, "ab") + "/" + random_text(0, 4, "ab/"));
        params["p" + std::to_string(k)] = words.back();
      }
      TraceStep s = call(id, "lookup", params, random_text(0, 16, "ab/ "));
      // Brings the words into the order and uniqueness that compute_grounding reports; std::unique
      // removes only neighbours, so the sort has to come first.
      std::sort(words.begin(), words.end());
      words.erase(std::unique(words.begin(), words.end()), words.end());
      // Looked up before this step's output is appended, since a step does not ground itself. No
      // lower-casing is needed because the alphabets have no capitals.
      for (const std::string& word : words) {
        if (evidence.find(word) == std::string::npos) expected.push_back(action(id, word));
      }
      // The newlines keep a word from matching across two texts, as no word contains one. This has
      // to precede the move of s into steps.
      evidence += "\n" + s.content + "\n" + *s.output;
      steps.push_back(std::move(s));
    }
    ASSERT_EQ(compute_grounding(trace_of(std::move(steps))).ungrounded, expected) << round;
  }
}

}  // namespace
}  // namespace kf
