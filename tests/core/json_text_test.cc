// A JSON value kept as its compact text: the text the reader makes without a
// tree equals the text of the tree, it parses back to the same bytes, and a
// step's tool parameters write and read as the value tree did.
#include "core/json/json_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/json_reader.h"
#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/model/trace.h"

namespace kf {
namespace {

// The compact text read straight from `text`, or the error message.
std::string compact_read(std::string_view text) {
  json::Reader r(text);
  std::string out;
  if (auto s = r.read_any_compact(out); !s) return "error: " + s.error().message();
  return out;
}

// The compact text of the value tree read from `text`, or the error message.
std::string tree_read(std::string_view text) {
  json::Reader r(text);
  auto v = r.read_any();
  if (!v) return "error: " + v.error().message();
  return json::to_compact_text(*v);
}

TEST(JsonText, CompactReadingMatchesTheValueTree) {
  const struct {
    const char* input;
    const char* compact;
  } cases[] = {
      {R"( { "target" : "src/m.py", "line" : 12 } )", R"({"line":12,"target":"src/m.py"})"},
      {R"({"b":{"y":[1,{"z":null,"c":true}],"x":false},"a":[]})",
       R"({"a":[],"b":{"x":false,"y":[1,{"c":true,"z":null}]}})"},
      // A repeated key keeps its later value, wherever it stands.
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"a":1,"a":{"k":2,"j":1}})", R"({"a":{"j":1,"k":2}})"},
      {R"([[],{},[{}],"",0])", R"([[],{},[{}],"",0])"},
      // Keys order by their bytes unescaped: "\u0000" < "a" < "a\"" < "z" < "é".
      {R"({"\u00e9":1,"z":2,"a\"":3,"a":4,"\u0000":5})",
       "{\"\\u0000\":5,\"a\":4,\"a\\\"\":3,\"z\":2,\"\xc3\xa9\":1}"},
      // "-0" reads as a float, as the value tree holds it.
      {R"([1.0,-0.0,1e300,1E5,0.10,-0,18446744073709551615,-9223372036854775808,1.5e-7])",
       "[1.0,-0.0,1e300,100000.0,0.1,-0.0,18446744073709551615,-9223372036854775808,1.5e-7]"},
      {R"("tab\t \"q\" \\ \/ \u0001 \u00e9 日本 \ud83d\ude00")",
       "\"tab\\t \\\"q\\\" \\\\ / \\u0001 \xc3\xa9 日本 \xf0\x9f\x98\x80\""},
      // Already in the writer's form: copied as it stands.
      {"[\"line\\n\\ttab \\\"q\\\" \\\\ \\b\\f\\r \x7f \xc3\xa9 \xe6\x97\xa5\",\"\"]",
       "[\"line\\n\\ttab \\\"q\\\" \\\\ \\b\\f\\r \x7f \xc3\xa9 \xe6\x97\xa5\",\"\"]"},
      {"null", "null"},
      {"true", "true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_read(c.input), c.compact) << c.input;
    EXPECT_EQ(tree_read(c.input), c.compact) << c.input;
    // The text parses back to a value that writes the same bytes.
    const JsonText text = JsonText::from_compact_text(c.compact);
    EXPECT_EQ(json::to_compact_text(text.value()), c.compact) << c.input;
    EXPECT_EQ(JsonText(text.value()), text) << c.input;
  }
}

TEST(JsonText, CompactReadingFailsAsTheValueTree) {
  const char* const cases[] = {
      "",
      "{",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({1:2})",
      "[1 2]",
      "nul",
      "tru",
      "01",
      "1.",
      "1e400",
      R"("a\q")",
      R"("\ud800")",
      "\"a\tb\"",
      "\"\xff\"",
      "]",
      R"({"a":[}])",
      // Strings that start in the writer's form and then leave it.
      "\"a\\nb",
      "\"a\\n\xff\"",
      "\"\xe6\x97",
      "\"\\",
      "\"a\x01\"",
      "\"\\n\\x\"",
  };
  for (const char* input : cases) {
    const std::string tree = tree_read(input);
    ASSERT_TRUE(tree.starts_with("error: ")) << input;
    EXPECT_EQ(compact_read(input), tree) << input;
  }
  // The same nesting limit: 127 levels are read, one more fails at its bracket.
  auto nested = [](int depth) {
    return std::string(depth, '[') + "{\"a\":1}" + std::string(depth, ']');
  };
  EXPECT_EQ(compact_read(nested(126)), tree_read(nested(126)));
  EXPECT_EQ(compact_read(nested(127)), tree_read(nested(127)));
  EXPECT_TRUE(compact_read(nested(127)).starts_with("error: recursion limit exceeded"));
}

TEST(JsonText, HoldsTheValueAsText) {
  const JsonText null_text;
  EXPECT_TRUE(null_text.is_null());
  EXPECT_EQ(null_text.compact(), "null");
  EXPECT_EQ(null_text, JsonValue(nullptr));
  EXPECT_TRUE(JsonText(JsonValue(nullptr)).is_null());
  EXPECT_TRUE(JsonText::from_compact_text("null").is_null());

  const JsonText object = JsonValue{{"b", 1}, {"a", "x"}};
  EXPECT_EQ(object.compact(), R"({"a":"x","b":1})");
  EXPECT_TRUE(object.is_object());
  EXPECT_FALSE(object.is_null());
  EXPECT_FALSE(JsonText(JsonValue::array()).is_object());
  EXPECT_TRUE(JsonText(JsonValue("{")).is_string());
  // Against a tree the numbers compare by value, whatever their kind.
  EXPECT_EQ(object, JsonValue({{"a", "x"}, {"b", 1u}}));
  EXPECT_NE(object, JsonValue({{"a", "x"}, {"b", 2}}));
  EXPECT_NE(object, JsonText(JsonValue({{"a", "x"}})));

  JsonText copy = object;
  EXPECT_EQ(copy, object);
  copy = JsonText(JsonValue(1));
  EXPECT_EQ(object.compact(), R"({"a":"x","b":1})");
  EXPECT_EQ(copy.compact(), "1");
  copy = null_text;
  EXPECT_TRUE(copy.is_null());
  EXPECT_LE(sizeof(std::optional<JsonText>), sizeof(std::string));
}

TEST(JsonText, StepToolParamsWriteAndReadAsTheTreeDid) {
  const std::string input =
      R"({"id":1,"content":"c","tokens":0,"tool_params":{"b":[1,{"d":null}],"a":{},"c":1.0}})";
  auto step = TraceStep::from_json_text(input);
  ASSERT_TRUE(step) << step.error().chained();
  ASSERT_TRUE(step->tool_params);
  EXPECT_EQ(step->tool_params->compact(), R"({"a":{},"b":[1,{"d":null}],"c":1.0})");

  std::string compact;
  step->write_json(compact);
  EXPECT_EQ(compact,
            R"({"id":1,"type":"unknown","content":"c","tokens":0,)"
            R"("tool_params":{"a":{},"b":[1,{"d":null}],"c":1.0},"flags":[],"flag_details":[]})");
  std::string pretty;
  step->write_json_pretty(pretty, 1);
  EXPECT_EQ(pretty,
            "{\n"
            "    \"id\": 1,\n"
            "    \"type\": \"unknown\",\n"
            "    \"content\": \"c\",\n"
            "    \"tokens\": 0,\n"
            "    \"tool_params\": {\n"
            "      \"a\": {},\n"
            "      \"b\": [\n"
            "        1,\n"
            "        {\n"
            "          \"d\": null\n"
            "        }\n"
            "      ],\n"
            "      \"c\": 1.0\n"
            "    },\n"
            "    \"flags\": [],\n"
            "    \"flag_details\": []\n"
            "  }");
  auto back = TraceStep::from_json_text(pretty);
  ASSERT_TRUE(back) << back.error().chained();
  EXPECT_EQ(*back, *step);
  EXPECT_EQ(json::Codec<JsonText>::to_value(*step->tool_params),
            JsonValue({{"a", JsonValue::object()}, {"b", {1, {{"d", nullptr}}}}, {"c", 1.0}}));

  // Present null is written and reads back as absent; absent is left out.
  TraceStep null_params = *step;
  null_params.tool_params = JsonValue(nullptr);
  std::string text;
  null_params.write_json(text);
  EXPECT_NE(text.find(R"("tool_params":null)"), std::string::npos) << text;
  auto read_null = TraceStep::from_json_text(text);
  ASSERT_TRUE(read_null) << read_null.error().chained();
  EXPECT_FALSE(read_null->tool_params.has_value());
  text.clear();
  read_null->write_json(text);
  EXPECT_EQ(text.find("tool_params"), std::string::npos) << text;
}

}  // namespace
}  // namespace kf
