// GenAI message content: the pieces of text each message shape gives, in
// the fixed member order, with embedded JSON texts walked.
#include "ingest/otlp_genai_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_reader.h"

namespace kf {
namespace {

// Puts brackets around each piece so that the boundaries show: "[a][b]" is two pieces, and an
// empty result means none. A piece that itself starts with a bracket therefore shows two, as in
// "[[not json]".
std::string pieces_of(std::string_view json_text) {
  json::Reader r(json_text);
  auto v = r.read_any();
  // A mistyped case comes back as text that fails the comparison and shows the reader's error.
  if (!v) return "<bad case: " + v.error().chained() + ">";
  std::vector<std::string> pieces;
  extract_message_text(*v, pieces);
  std::string out;
  for (const auto& p : pieces) out += "[" + p + "]";
  return out;
}

TEST(OtlpGenAiContent, Pieces) {
  struct Case {
    const char* json;
    const char* pieces;
  };
  // Members are visited in a fixed order, not as written: content comes before text, and text
  // before message. Strings are trimmed and blank ones dropped; one that holds a JSON array or
  // object is walked in turn, so " [1, 2] " gives two pieces. A null result gives the piece null,
  // but null content gives nothing. The response member counts only when the type is
  // tool_call_response.
  const Case cases[] = {
      {R"([{"role":"user","content":"Hi"},{"role":"assistant","content":"Hello"}])", "[Hi][Hello]"},
      {R"({"role":"assistant","tool_calls":[{"id":"1"}]})", ""},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])", "[a][b]"},
      {R"({"text":"a","content":"b"})", "[b][a]"},
      {R"({"message":{"content":"x"},"text":"y"})", "[y][x]"},
      {R"("   ")", ""},
      {R"("")", ""},
      {R"(" \n done \n")", "[done]"},
      {R"("{\"content\":\"x\"}")", "[x]"},
      {R"(" [1, 2] ")", "[1][2]"},
      {R"("[not json")", "[[not json]"},
      {R"({"result":{"ok":true}})", R"([{"ok":true}])"},
      {R"({"arguments":{"b":1,"a":2}})", R"([{"a":2,"b":1}])"},
      {R"({"result":null})", "[null]"},
      {R"({"result":5})", "[5]"},
      {R"({"result":" {\"text\":\"r\"} "})", "[r]"},
      {R"({"content":null})", ""},
      {R"([true,false,1.0,-3,1e16])", "[true][false][1.0][-3][1e16]"},
      {R"({"parts":["p"],"messages":["m"],"message":"last","arguments":"a","result":"r"})",
       "[r][a][p][m][last]"},
      {R"({"type":"tool_call_response","id":"c1","response":{"temp":18}})", R"([{"temp":18}])"},
      {R"({"type":"tool_call_response","response":" sunny ","arguments":"a"})", "[sunny][a]"},
      {R"({"type":"text","response":"not a tool response"})", ""},
      {R"({"response":"no type"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces_of(c.json), c.pieces) << c.json;
}

}  // namespace
}  // namespace kf
