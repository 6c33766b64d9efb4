// JSON documents read in either syntax and edited as text: only the changed
// members move, comments and layout stay, and every edit reads back as the
// value asked for.
#include "core/json/json_document.h"

#include <gtest/gtest.h>

#include <string>

namespace kf::json {
namespace {

// Reads a text that is expected to parse; value() is called without checking for an error first.
JsonValue parse_jsonc(const std::string& text) {
  return read_json_document(text, JsonSyntax::JsonWithComments).value();
}

// Edits `text` to `value` and checks that the result reads back as it.
std::string edited(const std::string& text, const JsonValue& value,
                   JsonSyntax syntax = JsonSyntax::JsonWithComments) {
  const EditedJsonText e = edit_json_text(text, syntax, value);
  // EXPECT is used here because the ASSERT macros need a function that returns void. The test goes
  // on after a failure, which is why the dereference below has its own check.
  EXPECT_FALSE(e.rewritten) << text;
  auto back = read_json_document(e.text, syntax);
  EXPECT_TRUE(back) << e.text;
  if (back) {
    EXPECT_EQ(*back, value) << e.text;
  }
  return e.text;
}

TEST(JsonDocument, CommentsReadOnlyInTheirSyntax) {
  const std::string commented = "{\n  // note\n  \"a\": /* one */ 1\n}";
  EXPECT_EQ(parse_jsonc(commented), JsonValue({{"a", 1}}));
  auto strict = read_json_document(commented);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "key must be a string at line 2 column 3");
  // A host that reads comments refuses trailing commas, and so does this syntax.
  EXPECT_FALSE(read_json_document("{\"a\": 1,}", JsonSyntax::JsonWithComments));
  EXPECT_FALSE(read_json_document("{} 1"));
  EXPECT_EQ(read_json_document(" [1]\r\n\t").value(), JsonValue::array({1}));
}

TEST(JsonDocument, AddedMembersFollowTheFileLayoutAndKeepComments) {
  const std::string text =
      "{\n"
      "    // sign-in\n"
      "    \"security\": { \"auth\": { \"selectedType\": \"oauth-personal\" } },\n"
      "    \"mcpServers\": {\n"
      "        \"github\": { \"command\": \"github-mcp\" } // theirs\n"
      "    }\n"
      "}\n";
  // The edits start from the parsed text, so the difference between text and value is just the
  // members changed below.
  JsonValue value = parse_jsonc(text);
  value["mcpServers"]["kestrelfin"] = {{"command", "kestrelfin-mcp"}};
  value["hooks"]["Stop"] = JsonValue::array({JsonValue{{"x", 1}}});
  value["security"]["auth"]["extra"] = true;
  // New members take the layout of their surroundings. "extra" stays on the line of its one-line
  // object, while "kestrelfin" and "hooks" are spread out with the file's four-space step. The
  // comma after "github" goes before the comment, since behind it the comma would be part of the
  // comment.
  EXPECT_EQ(edited(text, value),
            "{\n"
            "    // sign-in\n"
            "    \"security\": { \"auth\": { \"selectedType\": \"oauth-personal\", "
            "\"extra\": true } },\n"
            "    \"mcpServers\": {\n"
            "        \"github\": { \"command\": \"github-mcp\" }, // theirs\n"
            "        \"kestrelfin\": {\n"
            "            \"command\": \"kestrelfin-mcp\"\n"
            "        }\n"
            "    },\n"
            "    \"hooks\": {\n"
            "        \"Stop\": [\n"
            "            {\n"
            "                \"x\": 1\n"
            "            }\n"
            "        ]\n"
            "    }\n"
            "}\n");
}

// Removing "a" takes its trailing comment along with its line. Removing the last member also takes
// the comma of the member before it, which would otherwise be a trailing comma, but leaves the
// comment line above.
TEST(JsonDocument, RemovedMembersTakeTheirLineAndComma) {
  const std::string text =
      "{\n"
      "  \"a\": 1, // about a\n"
      "  \"b\": [1, 2, 3],\n"
      "  // about c\n"
      "  \"c\": {\"x\": 1, \"y\": 2}\n"
      "}";
  JsonValue value = parse_jsonc(text);
  value.erase("a");
  EXPECT_EQ(edited(text, value),
            "{\n"
            "  \"b\": [1, 2, 3],\n"
            "  // about c\n"
            "  \"c\": {\"x\": 1, \"y\": 2}\n"
            "}");
  value = parse_jsonc(text);
  value.erase("c");
  // Dropping index 1 and appending 4 turns [1, 2, 3] into [1, 3, 4], and the array stays on one
  // line.
  value["b"].erase(1);
  value["b"].push_back(4);
  EXPECT_EQ(edited(text, value),
            "{\n"
            "  \"a\": 1, // about a\n"
            "  \"b\": [1, 3, 4]\n"
            "  // about c\n"
            "}");
  value = parse_jsonc(text);
  // One object gets a removal and a replacement in the same edit. With its first member gone, "y"
  // moves up to the brace.
  value["c"].erase("x");
  value["c"]["y"] = "two";
  EXPECT_EQ(edited(text, value),
            "{\n"
            "  \"a\": 1, // about a\n"
            "  \"b\": [1, 2, 3],\n"
            "  // about c\n"
            "  \"c\": {\"y\": \"two\"}\n"
            "}");
}

TEST(JsonDocument, ArraysAndContainersEmptiedAndRefilled) {
  const std::string text =
      "{\n"
      "  \"hooks\": {\n"
      "    \"Stop\": [\n"
      "      {\"ours\": 1},\n"
      "      {\"theirs\": 2},\n"
      "      {\"ours\": 3}\n"
      "    ],\n"
      "    \"Start\": [ /* keep me */ {\"ours\": 4} ]\n"
      "  }\n"
      "}";
  JsonValue value = parse_jsonc(text);
  // The kept element moves from index 1 to 0 and must still be recognized as unchanged, so it
  // keeps its compact spelling while the new one is laid out over several lines.
  value["hooks"]["Stop"] = JsonValue::array({JsonValue{{"theirs", 2}}, JsonValue{{"new", 5}}});
  // Emptying an array keeps the comment inside its brackets, along with the blanks on both sides.
  value["hooks"]["Start"] = JsonValue::array();
  EXPECT_EQ(edited(text, value),
            "{\n"
            "  \"hooks\": {\n"
            "    \"Stop\": [\n"
            "      {\"theirs\": 2},\n"
            "      {\n"
            "        \"new\": 5\n"
            "      }\n"
            "    ],\n"
            "    \"Start\": [ /* keep me */  ]\n"
            "  }\n"
            "}");
  value["hooks"].erase("Stop");
  value["hooks"].erase("Start");
  // The edit starts again from the first text. Here the members themselves go, so the comment
  // inside "Start" goes with them and the object closes up to {}.
  EXPECT_EQ(edited(text, value), "{\n  \"hooks\": {}\n}");
  // An empty object offers no layout to copy, so members are indented by two blanks, one item per
  // line.
  EXPECT_EQ(edited("{}", JsonValue({{"a", JsonValue::array({1})}})),
            "{\n  \"a\": [\n    1\n  ]\n}");
}

// Elements added to an array on one line and taken out again give back the
// bytes the file had, wherever they went.
TEST(JsonDocument, OneLineArraysComeBackByteForByte) {
  const JsonValue ours = JsonValue{{"ours", 1}};
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"one other group", "{\n  \"Start\": [ {\"other\": 1} ]\n}\n"},
      {"no blanks", "{\"Start\":[{\"other\":1}]}"},
      {"two others and a tab", "{\"Start\": [\t{\"a\": 1},  {\"b\": 2}\t]}"},
      {"comment after", "{\"Start\": [ {\"other\": 1} /* keep */ ]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonValue before = parse_jsonc(c.text);
    JsonValue with = before;
    with["Start"].push_back(ours);
    // The round trip runs through the installed text, not the old one: the second edit sees only
    // that text and the old value, so the blanks and the comment must come back from what the
    // first edit left in place.
    const std::string installed = edited(c.text, with);
    EXPECT_EQ(edited(installed, before), c.text);
  }
}

// A large host-written file: every byte outside the edited member stays,
// number spellings and key order included.
TEST(JsonDocument, UntouchedBytesStayInAStrictFile) {
  // The spellings 1.50 and 1e3 would not survive parsing and writing the numbers anew. The head
  // ends right after the last existing member, so it serves as the expected prefix and the added
  // comma directly follows it.
  const std::string head =
      "{\n  \"numStartups\": 12,\n  \"tipsHistory\": {\"z\": 1.50, \"a\": 1e3},\n"
      "  \"projects\": {\"/p\": {\"allowedTools\": []}},\n  \"mcpServers\": {\n"
      "    \"other\": {\"type\": \"stdio\", \"command\": \"x\"}";
  const std::string text = head + "\n  },\n  \"userID\": \"abc\"\n}";
  JsonValue value = read_json_document(text).value();
  value["mcpServers"]["kestrelfin"] = {{"args", JsonValue::array()}, {"command", "kestrelfin-mcp"}};
  const std::string out = edited(text, value, JsonSyntax::Json);
  EXPECT_EQ(out, head +
                     ",\n    \"kestrelfin\": {\n      \"args\": [],\n      \"command\": "
                     "\"kestrelfin-mcp\"\n    }\n  },\n  \"userID\": \"abc\"\n}");
  // Taking the member out again must also remove the added comma, restoring the text byte for
  // byte.
  value["mcpServers"].erase("kestrelfin");
  EXPECT_EQ(edited(out, value, JsonSyntax::Json), text);
}

// When a key repeats, the last one gives the value, so a change is written there and the first
// stays. Erasing the key has to remove both, or the earlier member would show through with the
// value 1.
TEST(JsonDocument, RepeatedKeysAndOnlyEmptyContainers) {
  const std::string text = "{\"a\": 1, \"a\": 2}";
  JsonValue value = parse_jsonc(text);
  value["a"] = 3;
  EXPECT_EQ(edited(text, value), "{\"a\": 1, \"a\": 3}");
  value.erase("a");
  EXPECT_EQ(edited(text, value), "{}");

  // Nesting is followed to any depth in these cases, and an empty object counts by itself. An
  // empty string is a value, not a container, so it makes the answer false.
  EXPECT_TRUE(holds_only_empty_containers(JsonValue::object()));
  EXPECT_TRUE(holds_only_empty_containers(parse_jsonc(R"({"hooks": {"Stop": []}, "m": {}})")));
  EXPECT_FALSE(holds_only_empty_containers(parse_jsonc(R"({"hooks": {"Stop": [1]}})")));
  EXPECT_FALSE(holds_only_empty_containers(parse_jsonc(R"({"theme": ""})")));
}

}  // namespace
}  // namespace kf::json
