// The native trace reader: read failures carry the JSON reader's error as
// cause, and the id and step checks run in their order.
#include "ingest/native_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "ingest/ingest_test_util.h"

namespace kf {
namespace {

using test::error_of;

// Both arguments go in unescaped, so steps must be JSON objects already joined by commas, and
// empty text gives an empty steps array. With the default trace_id, 58 characters come before the
// first step; the columns in the expected messages depend on that.
std::string trace_with_steps(const std::string& steps, const std::string& trace_id = "t") {
  return R"({"trace_id":")" + trace_id + R"(","agent_name":"a","framework":"f","steps":[)" + steps +
         "]}";
}

// The id is raw JSON text rather than an integer, so a case can pass one that does not fit in 32
// bits.
std::string step(const std::string& id) {
  return R"({"id":)" + id + R"(,"content":"c","tokens":1})";
}

TEST(NativeReader, Failures) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  // The step rows pin one walk in document order, where the first bad step decides: ids 1, 1, 0
  // fail at the second step as a duplicate, while 2, 0, 2 fail at the second step as zero, before
  // the repeated 2 is reached. Columns count from 1: an id starts at column 65, so the ten digits
  // of 4294967296 end at column 74.
  const Case cases[] = {
      {"not JSON", "?trace", "Failed to parse raw JSON trace: expected value at line 1 column 1"},
      {"JSON that is not a trace", "[]",
       "Failed to parse raw JSON trace: invalid length 0, expected struct Trace with 7 elements "
       "at line 1 column 2"},
      {"trace followed by more text", trace_with_steps(step("1")) + " {}",
       "Failed to parse raw JSON trace: trailing characters at line 1 column 95"},
      {"repeated key", R"({"trace_id":"a","trace_id":"b"})",
       "Failed to parse raw JSON trace: duplicate field `trace_id` at line 1 column 26"},
      {"id beyond 32 bits", trace_with_steps(step("4294967296")),
       "Failed to parse raw JSON trace: invalid value: integer `4294967296`, expected u32 at "
       "line 1 column 74"},
      {"empty trace_id before no steps", trace_with_steps("", ""), "trace_id is required"},
      {"no steps", trace_with_steps(""), "trace must contain at least one step"},
      {"duplicate before zero", trace_with_steps(step("1") + "," + step("1") + "," + step("0")),
       "duplicate step id 1: step ids must be unique (metrics and fixes resolve steps by id)"},
      {"zero twice", trace_with_steps(step("0") + "," + step("0")), "step id must be >= 1"},
      {"zero after a good id", trace_with_steps(step("2") + "," + step("0") + "," + step("2")),
       "step id must be >= 1"},
      {"later duplicate of an earlier id",
       trace_with_steps(step("9") + "," + step("4") + "," + step("5") + "," + step("4") + "," +
                        step("9")),
       "duplicate step id 4: step ids must be unique (metrics and fixes resolve steps by id)"},
      {"array form validated like the object form", R"(["t","a","f",[]])",
       "trace must contain at least one step"},
  };
  const std::string context = "Failed to parse raw JSON trace";
  for (const auto& c : cases) {
    auto trace = parse_native_trace(c.input);
    EXPECT_EQ(error_of(trace), c.message) << c.name;
    // An input that was wrongly accepted has already failed the line above, and a trace that was
    // read has no error to inspect.
    if (trace) continue;
    // Only the read failure has a cause; the checks are plain messages.
    const bool read_failure = c.message.starts_with(context + ": ");
    EXPECT_EQ(trace.error().chain().size(), read_failure ? 2u : 1u) << c.name;
  }
}

TEST(NativeReader, AcceptsWhatTheChecksAllow) {
  struct Case {
    const char* name;
    std::string input;
  };
  // 4294967295 is the largest unsigned 32-bit value, one below the id refused above. Ids need not
  // rise, and a blank trace_id counts as present.
  const Case cases[] = {
      {"trace_id of one blank", trace_with_steps(step("1"), " ")},
      {"ids out of order", trace_with_steps(step("7") + "," + step("3") + "," + step("5"))},
      {"largest id", trace_with_steps(step("4294967295"))},
      {"array form", R"(["t","a","f",[[1,"reasoning","c",2,null,null,null,null,null,null,null]]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_native_trace(c.input)), "<ok>") << c.name;
}

// Comparing with a direct read of the same text shows that the checks only accept or refuse: they
// do not reorder, renumber or fill in anything.
TEST(NativeReader, KeepsTheTraceAsRead) {
  const std::string text = test::ingest_fixture("native.json");
  auto trace = parse_native_trace(text);
  ASSERT_TRUE(trace) << trace.error().chained();
  EXPECT_EQ(*trace, *Trace::from_json_text(text));
  // Stops the test here on a wrong count, since the lines below index up to the third step.
  ASSERT_EQ(trace->steps.size(), 3u);
  EXPECT_EQ(trace->steps[0].id, 7u);
  EXPECT_EQ(trace->steps[1].id, 3u);
  // total_tokens is not compared with the steps, nor recomputed.
  EXPECT_EQ(trace->total_tokens, 12u);
  // A step whose type reads as Unknown is kept, not refused.
  EXPECT_EQ(trace->steps[2].step_type, StepType::Unknown);
}

}  // namespace
}  // namespace kf
