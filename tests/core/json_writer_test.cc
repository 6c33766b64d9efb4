// Writing records and values: number layout, escaping, key order and the
// compact and pretty layouts.
#include "core/json/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/value_tree.h"
#include "core/model/trace.h"
#include "support/test_data.h"
#include "support/test_rng.h"

namespace kf {
namespace {

// Checks the text that numbers, strings, records and value trees are written as, byte for byte, in
// the compact and the pretty layout. Numbers and strings go through the append functions, records
// through their own write methods, and value trees are filled by insert functions and then turned
// into text. Several tests read the output back to show that nothing was lost, or that a value
// written as null is refused on return. The append and write calls add to the string they are
// given, so a string must be cleared before it is used again.
TEST(JsonWriter, FloatLayout) {
  // The rows fix where the layout changes: 1e15 is written out in full and 1e16 with an exponent,
  // 0.00001 in full and 0.000001 as 1e-6. The row ending in 456.7 comes out as 456.8 because
  // doubles of that size are a quarter apart and the nearest one is 456.75.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1e21, "1e21"},
      {123456.0, "123456.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1.2345e-7, "1.2345e-7"},
      {12.34, "12.34"},
      {0.001234, "0.001234"},
      {1234567890123456.7, "1234567890123456.8"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_f64(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

// The significant digits and the place of the point of a number's text, in
// either layout: "0.0012" and "1.2e-3" both give {"12", -2}.
std::pair<std::string, int> digits_and_point(std::string_view text) {
  // The sign is dropped, so this comparison cannot see a wrong one; the caller checks it by
  // reading the text back.
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  int exponent = 0;
  if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    // std::stoi accepts a leading plus or minus, so the "e+21" of std::to_chars and the "e21" of
    // the writer give the same exponent.
    exponent = std::stoi(std::string(text.substr(e + 1)));
    text = text.substr(0, e);
  }
  std::string digits;
  int point = 0;
  bool before_point = true;
  for (const char ch : text) {
    if (ch == '.') {
      before_point = false;
      continue;
    }
    // Zeros before the first other digit are not significant, but those behind the point move it
    // left: "0.0012" passes two of them and gets -2, and "1.2e-3" reaches the same with one digit
    // before the point and exponent -3.
    if (digits.empty() && ch == '0') {
      if (!before_point) --point;
      continue;
    }
    digits.push_back(ch);
    if (before_point) ++point;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // Zero needs a fixed place for its point, or "0.0" would give -1 and "0e+00" would give 0 for
  // the same number.
  return {digits, digits.empty() ? 0 : point + exponent};
}

// Numbers of a few decimals take a short path to their digits: they must be
// the shortest digits that read back, as for every other number.
TEST(JsonWriter, FloatsOfFewDecimalsAreShortestDigits) {
  // The fixed seed makes a failure repeatable.
  test::Rng rng{5};
  std::vector<double> values = {0.0001, 0.9999, 99999999999.9999, 1e11 - 1, 1e11, 0.5, 3.0, 1e-5};
  for (int k = 0; k < 20000; ++k) {
    // Every third round draws a whole number below 100, so that short numbers are well covered;
    // the others go up to 15 digits. Both ranges are exact in a double, so the division below
    // yields the double nearest to the decimal meant.
    const std::uint64_t whole = rng.next() % (k % 3 == 0 ? 100 : 1000000000000000ull);
    const double scale[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0};
    values.push_back(static_cast<double>(whole) / scale[rng.below(6)]);
    std::uint64_t bits = rng.next();
    double any;
    // Random bits taken as a double reach all magnitudes, including tiny and huge ones that the
    // scaled decimals miss. Copying the bytes is the defined way to reinterpret them.
    std::memcpy(&any, &bits, sizeof any);
    // Infinities and NaN are written as null, which could not be read back as a number below.
    if (std::isfinite(any)) values.push_back(any);
  }
  for (const double v : values) {
    for (const double signed_v : {v, -v}) {
      std::string out;
      json::append_f64(out, signed_v);
      ASSERT_EQ(std::strtod(out.c_str(), nullptr), signed_v) << out;
      char shortest[64];
      // Without a precision, std::to_chars gives the shortest digits that read back to the same
      // value, which makes it the reference. It writes no terminating zero, so the text is taken
      // up to r.ptr.
      const auto r = std::to_chars(shortest, shortest + sizeof shortest, signed_v,
                                   std::chars_format::scientific);
      // Digits and point are compared instead of the texts, because the reference is in scientific
      // form while the writer may choose the plain one.
      ASSERT_EQ(digits_and_point(out), digits_and_point(std::string_view(shortest, r.ptr)))
          << out << " " << std::string_view(shortest, r.ptr);
    }
  }
}

TEST(JsonWriter, Escaping) {
  std::string out;
  json::append_escaped(out, "tab\there\x01 \x1f \"q\" \\ / \x7f \xc3\xa9 \b\f\n\r");
  EXPECT_EQ(out, "\"tab\\there\\u0001 \\u001f \\\"q\\\" \\\\ / \x7f \xc3\xa9 \\b\\f\\n\\r\"");
}

TEST(JsonWriter, TraceDefaultsAndOmittedKeys) {
  // The three steps cover absent members, members in full, and other accepted spellings: a null
  // tool_params is read as absent and so is not written again, and the flag given as an object
  // comes out as the plain string "LOOP".
  auto t = Trace::from_json_text(
      R"({"trace_id":"t1","agent_name":"a","framework":"f","steps":[
           {"id":1,"content":"c","tokens":7},
           {"id":2,"type":"tool_call","content":"","tokens":0,"tool_name":"grep",
            "tool_params":{"b":1,"a":2},"tool_success":false,"extra":[1,2]},
           {"id":3,"content":"x","tokens":1,"tool_params":null,"flags":[{"LOOP":null}],
            "flag_details":["a","b"]}]})");
  ASSERT_TRUE(t) << t.error().chained();
  EXPECT_EQ(t->total_tokens, 0u);
  EXPECT_EQ(t->task_value_score, 1.0);
  EXPECT_TRUE(t->metadata.empty());
  EXPECT_EQ(t->steps[0].step_type, StepType::Unknown);
  EXPECT_FALSE(t->steps[2].tool_params.has_value());
  std::string out;
  t->write_json(out);
  EXPECT_EQ(out,
            R"({"trace_id":"t1","agent_name":"a","framework":"f","steps":[)"
            R"({"id":1,"type":"unknown","content":"c","tokens":7,"flags":[],"flag_details":[]},)"
            R"({"id":2,"type":"tool_call","content":"","tokens":0,"tool_name":"grep",)"
            R"("tool_params":{"a":2,"b":1},"tool_success":false,"flags":[],"flag_details":[]},)"
            R"({"id":3,"type":"unknown","content":"x","tokens":1,"flags":["LOOP"],)"
            R"("flag_details":["a","b"]}],"total_tokens":0,"task_value_score":1.0,"metadata":{}})");
}

// An optional that holds null differs from an empty one: the first writes its key with null, the
// second leaves the key out.
TEST(JsonWriter, PresentNullToolParamsIsWritten) {
  TraceStep s;
  s.id = 1;
  s.content = "c";
  s.tool_params = JsonValue(nullptr);
  std::string out;
  s.write_json(out);
  EXPECT_EQ(out, R"({"id":1,"type":"unknown","content":"c","tokens":0,"tool_params":null,)"
                 R"("flags":[],"flag_details":[]})");
}

TEST(JsonWriter, FloatFieldsRoundTrip) {
  auto t = Trace::from_json_text(
      R"({"trace_id":"t","agent_name":"a","framework":"f","steps":[],"task_value_score":3,
          "metadata":{"z":1,"a":{"y":[1.5,-2],"b":null},"m":"\u00e9"}})");
  ASSERT_TRUE(t) << t.error().chained();
  std::string out;
  t->write_json(out);
  EXPECT_EQ(out, R"({"trace_id":"t","agent_name":"a","framework":"f","steps":[],"total_tokens":0,)"
                 "\"task_value_score\":3.0,\"metadata\":{\"a\":{\"b\":null,\"y\":[1.5,-2]},"
                 "\"m\":\"\xc3\xa9\",\"z\":1}}");
  // A non-finite score is written as null and cannot be read back.
  t->task_value_score = std::nan("");
  out.clear();
  t->write_json(out);
  EXPECT_NE(out.find("\"task_value_score\":null"), std::string::npos);
  auto back = Trace::from_json_text(out);
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().message().find("invalid type: null, expected f64"), std::string::npos);
}

TEST(JsonWriter, PrettyTraceMatchesGolden) {
  const std::string input = test::read_test_data("core/trace_small.json");
  auto t = Trace::from_json_text(input);
  ASSERT_TRUE(t) << t.error().chained();
  std::string pretty;
  t->write_json_pretty(pretty);
  // The match is byte for byte, so indentation and the end of the golden file count as well.
  EXPECT_EQ(pretty, test::read_test_data("core/trace_small.pretty.json"));
  // Pretty text reads back to the same trace.
  auto again = Trace::from_json_text(pretty);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *t);
}

// A text streamed through a sink is the text built whole, in both layouts,
// whether it stays below the flush size or is handed on in many pieces.
TEST(JsonWriter, StreamedTextEqualsWholeText) {
  // Three steps stay below the flush size and 20000 go well beyond it, so both paths through the
  // sink are taken.
  for (const std::size_t steps : {3u, 20000u}) {
    Trace trace;
    trace.trace_id = "streamed";
    for (std::size_t i = 0; i < steps; ++i) {
      TraceStep step;
      step.id = static_cast<std::uint32_t>(i);
      step.content = "step " + std::to_string(i) + " reads the \"config\" file";
      step.flags.push_back(StepFlag::Redundant);
      trace.steps.push_back(std::move(step));
    }
    for (const bool pretty : {false, true}) {
      std::string whole;
      if (pretty) {
        trace.write_json_pretty(whole, 1);
      } else {
        trace.write_json(whole);
      }
      std::string streamed;
      std::size_t pieces = 0;
      const json::TextSink sink = [&](std::string_view text) {
        streamed += text;
        ++pieces;
      };
      std::string buf;
      // The level given here must match the 1 passed to write_json_pretty() above, or the
      // indentation of the two texts would differ.
      trace.write_json_to(json::Out{buf, pretty, pretty ? 1 : 0, &sink});
      // What was written since the last flush is still in the buffer and has to be added by the
      // caller; for the short trace that is the whole text.
      streamed += buf;
      EXPECT_EQ(streamed, whole) << steps << " steps, pretty " << pretty;
      EXPECT_EQ(pieces == 0, whole.size() < json::kFlushBytes)
          << steps << " steps, pretty " << pretty;
    }
  }
}

TEST(JsonWriter, ValueTreeListsKeysSorted) {
  JsonValue obj = JsonValue::object();
  json::insert_json_value_string_field(obj, "trace_id", "t");
  json::insert_json_value_string_field(obj, "agent_name", "a");
  json::insert_json_value_f64_field(obj, "score", 100.0);
  json::insert_json_value_u32_field(obj, "count", 3);
  json::insert_json_value_opt_f64_field(obj, "median", std::numeric_limits<double>::infinity());
  json::insert_json_value_f64_map_field(obj, "m", {{"b", 1.0}, {"a", std::nan("")}});
  json::insert_json_value_string_list_field(obj, "empty", {});
  // Inserting a key a second time replaces its value, so the text shows 4 and lists "count" once.
  json::insert_json_value_u32_field(obj, "count", 4);
  EXPECT_EQ(json::to_compact_text(obj),
            R"({"agent_name":"a","count":4,"empty":[],"m":{"a":null,"b":1.0},"median":null,)"
            R"("score":100.0,"trace_id":"t"})");
  EXPECT_EQ(json::to_pretty_text(obj),
            "{\n  \"agent_name\": \"a\",\n  \"count\": 4,\n  \"empty\": [],\n  \"m\": {\n"
            "    \"a\": null,\n    \"b\": 1.0\n  },\n  \"median\": null,\n  \"score\": 100.0,\n"
            "  \"trace_id\": \"t\"\n}");
}

// Fields appear in the order of the calls, unlike those of the value tree, which are sorted. An
// absent number keeps its key and is written as null, and an empty list stays "[]" in the pretty
// layout too.
TEST(JsonWriter, SharedFieldWriters) {
  auto write = [](bool pretty) {
    std::string out;
    json::ObjectWriter w(json::Out{out, pretty, 0});
    json::write_json_string_field(w, "name", "a");
    json::write_json_u32_list_field(w, "flags", {});
    json::write_json_u32_list_field(w, "ids", {7});
    json::write_json_u32_pair_list_field(w, "pairs", {{1, 2}});
    json::write_json_text_count_list_field(w, "words", {{"basically", 3}});
    json::write_json_opt_f64_field(w, "x", std::nullopt);
    // Closes the object; without it the text would lack its final brace.
    w.end();
    return out;
  };
  EXPECT_EQ(
      write(false),
      R"({"name":"a","flags":[],"ids":[7],"pairs":[[1,2]],"words":[["basically",3]],"x":null})");
  EXPECT_EQ(write(true),
            "{\n  \"name\": \"a\",\n  \"flags\": [],\n  \"ids\": [\n    7\n  ],\n"
            "  \"pairs\": [\n    [\n      1,\n      2\n    ]\n  ],\n"
            "  \"words\": [\n    [\n      \"basically\",\n      3\n    ]\n  ],\n"
            "  \"x\": null\n}");
}

// A recorded total other than zero wins over the steps, so 500 is returned although they add up to
// 30. Zero counts as not recorded and brings back the sum.
TEST(Trace, TotalTokens) {
  Trace t;
  EXPECT_EQ(total_tokens(t), 0u);
  TraceStep a, b;
  a.tokens = 10;
  b.tokens = 20;
  t.steps = {a, b};
  EXPECT_EQ(total_tokens(t), 30u);
  t.total_tokens = 500;
  EXPECT_EQ(total_tokens(t), 500u);
  t.total_tokens = 0;
  t.steps[0].tokens = 4294967295u;
  // 4294967295 and 20 exceed the u32 range, and the sum stays at the maximum; wrapping around
  // would give 19.
  EXPECT_EQ(total_tokens(t), 4294967295u);
}

}  // namespace
}  // namespace kf
