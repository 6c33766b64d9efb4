// Context segments: the segment text, the evidence tokens and the state
// rules, and the fields of a built segment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/provenance/digest.h"
#include "core/trice/segment.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

// The default content matches no state rule, so as a middle step it is classified unknown. Tests
// rely on that when they add a single flag, outcome or phrase and look at its effect.
TraceStep plain(std::uint32_t id, std::string content = "plain step") {
  TraceStep s;
  s.id = id;
  s.content = std::move(content);
  s.tokens = 10;
  return s;
}

// An empty success means a call without a recorded outcome, which is classified differently from
// both a failed and a successful one.
TraceStep trice_segment_tool(std::uint32_t id, std::string name, std::optional<bool> success) {
  TraceStep s = plain(id, "call");
  s.step_type = StepType::ToolCall;
  s.tool_name = std::move(name);
  s.tool_success = success;
  return s;
}

// The state of `middle` as the second of three steps, by the single-step
// rules and by the segment builder, which must agree.
std::string middle_state(TraceStep middle) {
  // Plain steps on both sides keep `middle` away from the ends of the trace, where position alone
  // can make a step essential and hide the rule being tested.
  Trace t = test::trace_of({plain(1), std::move(middle), plain(3)});
  const std::string single(classify_segment_state(t, t.steps[1], 1));
  EXPECT_EQ(build_trice_segments(t)[1].state, single);
  return single;
}

TEST(TriceSegment, EvidenceTokens) {
  // A token needs at least three characters after its punctuation is trimmed: "x9." shrinks to two
  // and is dropped, while "ab1" stays. An ordinary word such as "Error" is no evidence, but one in
  // capitals is. Equals signs, commas and parentheses split words, whereas a colon inside a word
  // does not, so "id:42" stays whole.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"mixed words",
       "see rel-1.2.3, /tmp/x and Foo::bar; code ERR_42 ok API",
       {"rel-1.2.3", "/tmp/x", "Foo::bar", "ERR_42", "API"}},
      {"short after trimming", "x9. ::x:: ab1 Error", {"ab1"}},
      {"upper case and hyphen runs", "ERROR NOT_FOUND --- Error", {"ERROR", "NOT_FOUND", "---"}},
      {"separators split words", "path=/a/b,id:42(x)", {"/a/b", "id:42"}},
      {"repeats keep no place", "A01 A01 A01 B02", {"A01", "B02"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_evidence_tokens(c.text), c.tokens) << c.name;

  std::string many;
  std::vector<std::string> first12;
  for (int i = 0; i < 15; ++i) {
    // Each new id is followed by another id0. The result stops at 12 tokens in order of first
    // appearance, and the repeats must not use up any of those places.
    many += "id" + std::to_string(i) + " id0 ";
    if (i < 12) first12.push_back("id" + std::to_string(i));
  }
  EXPECT_EQ(extract_evidence_tokens(many), first12);
}

// Only the ends are trimmed; punctuation inside, as in "a(b)c", is kept. Text made of nothing but
// punctuation becomes empty.
TEST(TriceSegment, TrimPunctuation) {
  EXPECT_EQ(trim_punctuation("((a.b));"), "a.b");
  EXPECT_EQ(trim_punctuation(":x:"), "x");
  EXPECT_EQ(trim_punctuation("a(b)c"), "a(b)c");
  EXPECT_EQ(trim_punctuation(".,;"), "");
}

TEST(TriceSegment, SegmentText) {
  TraceStep s = plain(1, "  thinking \n");
  s.output = "\tresult ";
  // A part that is blank after trimming adds no line, so the input context is missing from the
  // expected text.
  s.input_context = " ";
  // The space in "tool: grep" comes from this name: the label is put directly before the value, as
  // "error:boom" shows.
  s.tool_name = " grep";
  s.tool_error = "boom";
  // Params are written as compact JSON with sorted keys, so the text, and the receipt made from
  // it, does not depend on the order in which they were set.
  s.tool_params = JsonValue{{"b", 1}, {"a", "x y"}};
  EXPECT_EQ(trice_segment_text(s),
            "thinking\nresult\ntool: grep\nerror:boom\n{\"a\":\"x y\",\"b\":1}");
  // No-break space is white space too.
  EXPECT_EQ(trice_segment_text(plain(1, "\u00a0 \u2003")), "");
  TraceStep null_params = plain(1, "");
  // Params holding JSON null still count as present and add the text "null", unlike params that
  // were never set.
  null_params.tool_params = JsonValue(nullptr);
  EXPECT_EQ(trice_segment_text(null_params), "null");
}

TEST(TriceSegment, StateRulesOfAMiddleStep) {
  auto flagged = [](StepFlag f) {
    TraceStep s = plain(2);
    s.flags = {f};
    return s;
  };
  // Several cases sit just on one side of a limit. The refund rule needs "again" and four
  // occurrences, counted without regard to case and inside longer words, so "refunded" is the
  // fourth. The filler rule needs two different phrases; one phrase repeated is not enough. The
  // last case shows that a successful call is decided before filler is looked at.
  struct Case {
    const char* name;
    TraceStep step;
    std::string state;
  } cases[] = {
      {"failed call, no later success", trice_segment_tool(2, "search", false), "essential"},
      {"failed step without a tool name",
       [] {
         TraceStep s = plain(2);
         s.tool_success = false;
         return s;
       }(),
       "essential"},
      {"successful mutating call", trice_segment_tool(2, "update_record", true), "essential"},
      {"successful read-only call", trice_segment_tool(2, "search", true), "rehydratable"},
      {"call without outcome", trice_segment_tool(2, "search", std::nullopt), "unknown"},
      {"flagged LOOP", flagged(StepFlag::Loop), "redundant"},
      {"flagged REDUNDANT", flagged(StepFlag::Redundant), "redundant"},
      {"flagged REFORMULATION", flagged(StepFlag::Reformulation), "redundant"},
      {"flagged only RETRY", flagged(StepFlag::Retry), "unknown"},
      {"re-parsing", plain(2, "Let me Parse The User Request Again."), "redundant"},
      {"re-evaluating", plain(2, "Re-evaluating whether it fits"), "redundant"},
      {"refund four times with again", plain(2, "refund again: refund, REFUND, refunded"),
       "redundant"},
      {"refund three times with again", plain(2, "again refund refund refund"), "unknown"},
      {"refund four times without again", plain(2, "refund refund refund refund"), "unknown"},
      {"two filler phrases", plain(2, "Basically, let me look"), "distractor"},
      {"one filler phrase twice", plain(2, "actually, actually"), "unknown"},
      {"filler in a successful call",
       [] {
         TraceStep s = trice_segment_tool(2, "search", true);
         s.content = "basically let me";
         return s;
       }(),
       "rehydratable"},
  };
  for (auto& c : cases) EXPECT_EQ(middle_state(c.step), c.state) << c.name;
}

TEST(TriceSegment, ExpiredFailures) {
  // A failure redeemed two steps later; one redeemed by a name that differs
  // in case only; a failed last step.
  Trace t = test::trace_of({plain(1), trice_segment_tool(2, "fetch", false),
                            trice_segment_tool(3, "Fetch", false), plain(4),
                            trice_segment_tool(5, "fetch", true), plain(6),
                            trice_segment_tool(7, "fetch", false)});
  const std::vector<std::string> expected = {"essential",    "expired", "essential", "unknown",
                                             "rehydratable", "unknown", "essential"};
  auto segments = build_trice_segments(t);
  ASSERT_EQ(segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(segments[i].state, expected[i]) << i;
    EXPECT_EQ(classify_segment_state(t, t.steps[i], i), expected[i]) << i;
    // The lock follows from the state alone: essential segments are locked and no others are.
    EXPECT_EQ(segments[i].locked, expected[i] == "essential") << i;
  }
}

// A single step is both first and last, so even a successful read-only call is essential. In the
// pair, the failure is expired although it comes first: a later success outweighs position.
TEST(TriceSegment, ShortTracesAreEssential) {
  Trace one = test::trace_of({trice_segment_tool(1, "search", true)});
  EXPECT_EQ(build_trice_segments(one)[0].state, "essential");
  Trace two = test::trace_of(
      {trice_segment_tool(1, "search", false), trice_segment_tool(2, "search", true)});
  auto segs = build_trice_segments(two);
  EXPECT_EQ(segs[0].state, "expired");
  EXPECT_FALSE(segs[0].locked);
  EXPECT_EQ(segs[1].state, "essential");
  EXPECT_TRUE(build_trice_segments(test::trace_of({})).empty());
}

TEST(TriceSegment, BuiltFields) {
  TraceStep s = plain(12, " \n\t ");
  // A step with zero tokens is built as one token, so a segment never has a zero cost.
  s.tokens = 0;
  Trace t = test::trace_of({s});
  // Has to be set before the segments are built, since the rehydrate pointer contains it.
  t.trace_id = "run-7";
  auto segs = build_trice_segments(t);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].segment_id, "s12");
  EXPECT_EQ(segs[0].step_id, 12u);
  EXPECT_EQ(segs[0].original_tokens, 1u);
  // The receipt is the digest of the segment text, not of the raw content: white space alone trims
  // to empty text.
  EXPECT_EQ(segs[0].receipt, sha256_hex(""));
  EXPECT_EQ(segs[0].rehydrate_pointer, "trace:run-7:step:12");
  EXPECT_TRUE(segs[0].evidence_tokens.empty());

  Trace u = test::trace_of({plain(4, "read /etc/hosts")});
  auto useg = build_trice_segments(u);
  EXPECT_EQ(useg[0].receipt, sha256_hex("read /etc/hosts"));
  EXPECT_EQ(useg[0].evidence_tokens, std::vector<std::string>{"/etc/hosts"});
  EXPECT_EQ(useg[0].original_tokens, 10u);
}

}  // namespace
}  // namespace kf
