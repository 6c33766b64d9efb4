// Reading records from JSON text: the messages and positions of every fault.
#include "core/json/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/json/json_record.h"
#include "core/model/trace.h"

namespace kf {
namespace {

// Feeds sound and faulty JSON texts to the record readers and to json::Reader, and pins down
// results, messages and positions exactly. Faults of whole records run through tables of ErrorCase
// rows: a helper turns each read into one string, either the chained error or "<ok>", which is
// compared with the row's message. The later tests drive json::Reader directly, often with a
// second reader over the same text as the reference. A reader views its text and does not own it,
// so the text must outlive the reader.
struct ErrorCase {
  const char* name;
  std::string input;
  std::string message;
};

// Folds both outcomes into one string, so a text that is read against expectation shows up as
// "<ok>" in the comparison and error() is not called on a success.
std::string read_trace_error(const std::string& text) {
  auto r = Trace::from_json_text(text);
  return r ? std::string("<ok>") : r.error().chained();
}

// Reads a bare step rather than one inside a trace, so that columns count from the step's own
// opening brace.
std::string read_step_error(const std::string& text) {
  auto r = json::from_json_text<TraceStep>(text);
  return r ? std::string("<ok>") : r.error().chained();
}

// These 57 bytes stop right after the colon of "steps", so a row must supply the steps value,
// further members if wanted, and the closing brace. Columns in the rows build on that length: in
// "[]} {}" the list and brace take 58 to 60, the space 61, and the stray brace is at 62.
const std::string kTraceHead = R"({"trace_id":"t","agent_name":"a","framework":"f","steps":)";

TEST(JsonReader, TraceShapeFaults) {
  // A value of the wrong type is reported after its last byte if it is a scalar, but before its
  // bracket if it is a list or object: null for total_tokens ends at column 79, while the list
  // given for metadata starts at 72 and is reported at 71. A duplicate key is reported once the
  // blanks after it are passed, hence 28 rather than 26 when two spaces precede the colon.
  const ErrorCase cases[] = {
      {"duplicate key with equal values", R"({"trace_id":"a","trace_id":"a"})",
       "duplicate field `trace_id` at line 1 column 26"},
      {"duplicate key before spaced colon", "{\"trace_id\":\"a\",\"trace_id\"  :\"a\"}",
       "duplicate field `trace_id` at line 1 column 28"},
      {"missing framework", R"({"trace_id":"t","agent_name":"a","steps":[]})",
       "missing field `framework` at line 1 column 44"},
      {"first missing key in declaration order", R"({"steps":[]})",
       "missing field `trace_id` at line 1 column 12"},
      {"array form too short", R"(["t","a","f"])",
       "invalid length 3, expected struct Trace with 7 elements at line 1 column 13"},
      {"array form of two", R"(["t","a"])",
       "invalid length 2, expected struct Trace with 7 elements at line 1 column 9"},
      {"array form one too long", R"(["t","a","f",[],0,1.0,{},7])",
       "trailing characters at line 1 column 26"},
      {"not an object", "5", "invalid type: integer `5`, expected struct Trace at line 1 column 1"},
      {"string instead of record", R"("x\"y")",
       "invalid type: string \"x\\\"y\", expected struct Trace at line 1 column 6"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"trailing value", kTraceHead + "[]} {}", "trailing characters at line 1 column 62"},
      {"default given null", kTraceHead + "[],\"total_tokens\":null}",
       "invalid type: null, expected u32 at line 1 column 79"},
      {"metadata not a map", kTraceHead + "[],\"metadata\":[]}",
       "invalid type: sequence, expected a map at line 1 column 71"},
      {"steps not a list", kTraceHead + "{}}",
       "invalid type: map, expected a sequence at line 1 column 57"},
      {"position on a later line", "{\n  \"trace_id\": 5",
       "invalid type: integer `5`, expected a string at line 2 column 15"},
      {"eof inside object", R"({"trace_id":)", "EOF while parsing a value at line 1 column 12"},
      {"eof inside string", R"({"trace_id":"ab)", "EOF while parsing a string at line 1 column 15"},
      {"eof after member", R"({"trace_id":"ab")",
       "EOF while parsing an object at line 1 column 16"},
      {"trailing comma in object", R"({"trace_id":"ab",})", "trailing comma at line 1 column 18"},
      {"missing colon", R"({"trace_id" "ab"})", "expected `:` at line 1 column 13"},
      {"key not a string", R"({1:2})", "key must be a string at line 1 column 2"},
      {"missing comma", R"({"trace_id":"a" "b":1})", "expected `,` or `}` at line 1 column 17"},
      {"null-like literal", R"({"trace_id":nul})", "expected ident at line 1 column 16"},
      {"bad literal", R"({"trace_id":x})", "expected value at line 1 column 13"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(read_trace_error(c.input), c.message) << c.name;
}

TEST(JsonReader, StepFieldFaults) {
  // Whether a number fits u32 depends on how it is written as well as on its value: 5e0 and -0
  // count as floats and are a wrong type, while 4294967296, one above the largest u32, is an
  // integer and a wrong value. In the array form the reported length is not simply the number of
  // elements present: [1] gives length 2, and four elements give 4.
  const ErrorCase cases[] = {
      {"float for u32", R"({"id":1,"content":"c","tokens":12.0})",
       "invalid type: floating point `12.0`, expected u32 at line 1 column 35"},
      {"negative u32", R"({"id":-1,"content":"c","tokens":1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {"u32 overflow", R"({"id":4294967296,"content":"c","tokens":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      {"minus zero for u32", R"({"id":-0,"content":"c","tokens":1})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 8"},
      {"huge integer is a float", R"({"id":123456789012345678901234,"content":"c","tokens":1})",
       "invalid type: floating point `1.2345678901234569e23`, expected u32 at line 1 column 30"},
      {"exponent for u32", R"({"id":5e0,"content":"c","tokens":1})",
       "invalid type: floating point `5.0`, expected u32 at line 1 column 9"},
      {"type null", R"({"id":1,"type":null,"content":"c","tokens":1})",
       "expected value at line 1 column 16"},
      {"type with hyphen", R"({"id":1,"type":"tool-call","content":"c","tokens":1})",
       "unknown variant `tool-call`, expected one of `reasoning`, `tool_call`, `handoff`, "
       "`unknown` at line 1 column 26"},
      {"flag with a value", R"({"id":1,"content":"c","tokens":1,"flags":[{"LOOP":1}]})",
       "invalid type: integer `1`, expected unit at line 1 column 51"},
      {"flag in lower case", R"({"id":1,"content":"c","tokens":1,"flags":["loop"]})",
       "unknown variant `loop`, expected one of `REDUNDANT`, `LOOP`, `LOOP_START`, `MISFIRE`, "
       "`RETRY`, `OVER_DEPTH`, `CONTEXT_BLOAT`, `REFORMULATION` at line 1 column 48"},
      {"flag as number", R"({"id":1,"content":"c","tokens":1,"flags":[3]})",
       "expected value at line 1 column 43"},
      {"flag object with second key",
       R"({"id":1,"content":"c","tokens":1,"flags":[{"LOOP":null,"X":null}]})",
       "expected value at line 1 column 54"},
      {"flag object empty", R"({"id":1,"content":"c","tokens":1,"flags":[{}]})",
       "expected value at line 1 column 44"},
      {"flag object with number key", R"({"id":1,"content":"c","tokens":1,"flags":[{1:null}]})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 44"},
      {"flags null", R"({"id":1,"content":"c","tokens":1,"flags":null})",
       "invalid type: null, expected a sequence at line 1 column 45"},
      {"trailing comma in list", R"({"id":1,"content":"c","tokens":1,"flags":["LOOP",]})",
       "trailing comma at line 1 column 50"},
      {"bool given a string", R"({"id":1,"content":"c","tokens":1,"tool_success":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 53"},
      {"array form ends after id", "[1]",
       "invalid length 2, expected struct TraceStep with 13 elements at line 1 column 3"},
      {"array form needs optional elements", R"([1,"reasoning","c",5])",
       "invalid length 4, expected struct TraceStep with 13 elements at line 1 column 21"},
      {"control character in string", "{\"id\":1,\"content\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21"},
      {"invalid escape", R"({"id":1,"content":"a\qb"})", "invalid escape at line 1 column 22"},
      {"lone trailing surrogate", R"({"id":1,"content":"\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 25"},
      {"leading surrogate alone", R"({"id":1,"content":"\ud800x"})",
       "unexpected end of hex escape at line 1 column 26"},
      {"short hex escape", R"({"id":1,"content":"\u12)",
       "EOF while parsing a string at line 1 column 23"},
      {"bad hex digit", R"({"id":1,"content":"\u12g4"})", "invalid escape at line 1 column 25"},
      {"invalid utf-8", "{\"id\":1,\"content\":\"\xff\"}",
       "invalid unicode code point at line 1 column 21"},
      {"leading zero", R"({"id":01})", "invalid number at line 1 column 8"},
      {"number without fraction digits", R"({"id":1.})", "invalid number at line 1 column 9"},
      {"number out of range", R"({"id":1,"content":"c","tokens":1,"tool_params":1e400})",
       "number out of range at line 1 column 52"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_step_error(c.input), c.message) << c.name;
}

// Builds brackets to a chosen depth and places them once under a known key, whose value is kept,
// and once under an unknown key, whose value is passed over. The two paths have different rules on
// depth.
TEST(JsonReader, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string head = R"({"id":1,"content":"c","tokens":1,)";
  // The step's own object is the first level.
  EXPECT_EQ(read_step_error(head + "\"tool_params\":" + nested(126) + "}"), "<ok>");
  // The step's object plus 127 lists make 128 levels, one more than is accepted. The head takes 33
  // bytes and the key with its colon 14, so column 174 is the 127th bracket, the one that crosses
  // the limit.
  EXPECT_EQ(read_step_error(head + "\"tool_params\":" + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 174");
  // Unknown keys are skipped without a limit and without recursion.
  EXPECT_EQ(read_step_error(head + "\"extra\":" + nested(200) + "}"), "<ok>");
  // A skip that called itself for each level would risk exhausting the stack at a million levels,
  // so this row guards the way the skip is built as well as its result.
  EXPECT_EQ(read_step_error(head + "\"extra\":" + nested(1000000) + "}"), "<ok>");
  // The same depth under a known key must end in an ordinary error, reached before the nesting can
  // use up the stack.
  std::string deep_any = head + "\"tool_params\":" + nested(1000000) + "}";
  EXPECT_NE(read_step_error(deep_any).find("recursion limit exceeded"), std::string::npos);
  // The limit is a kind of its own, which a shape fault is not.
  auto deep = json::from_json_text<TraceStep>(deep_any);
  // The next line reads error(), which needs a failed result, so the test has to stop here if the
  // read succeeds.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), ErrorKind::LimitExceeded);
  auto shape = json::from_json_text<TraceStep>(R"({"id":"x"})");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().kind(), ErrorKind::Other);
  EXPECT_EQ(read_step_error(head + "\"extra\":[1,{\"a\":[true,null,\"x\\n\"]},-2.5e3]}"), "<ok>");
  // A skipped value must still be well formed. The message differs from that of a typed list,
  // though: this comma before the bracket gives "expected value", while the same slip in "flags"
  // gives "trailing comma".
  EXPECT_EQ(read_step_error(head + "\"extra\":[1,]}"), "expected value at line 1 column 45");
  EXPECT_EQ(read_step_error(head + "\"extra\":{\"a\" 1}}"), "expected `:` at line 1 column 47");
}

// Checks skip_common_value() against read_any() as the reference. A true result promises that the
// value is sound and that the reader stands where read_any() would have left it; a false result
// says nothing about whether the text is valid, as 1e5 shows.
TEST(JsonReader, FastSkipTakesOnlyWhatTheReaderTakes) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const struct {
    std::string text;
    // The rows mark the edges of what the skip accepts: 15 digits in a row but not 16, and 64
    // nested lists but not 65.
    bool taken;
  } cases[] = {
      {R"({"a":[1,-0,0.25,12.5,true,false,null,"x\n\"\\\/\b\f\r\t"],"b":{},"c":[]} ,)", true},
      {"\"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00\"", true},
      {" [ 1 , { \"k\" : \"v\" } ]\n", true},
      {"123456789012345.123456789012345", true},
      {nested(64), true},
      // Forms the skip leaves to the reader, some of them faults, some not.
      {nested(65), false},
      {"1e5", false},
      {"1234567890123456", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"\"\\x\"", false},
      {"\"\\udc00\"", false},
      {"\"\\ud800\"", false},
      {"\"\\ud800\\u0041\"", false},
      {"\"\\u12g4\"", false},
      {"\"a\tb\"", false},
      {"\"\xff\"", false},
      {"\"open", false},
      {"[1", false},
      {"tru", false},
      {"nul", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Each pass needs a reader of its own, because reading moves the index.
    json::Reader fast(c.text);
    const bool taken = fast.skip_common_value();
    EXPECT_EQ(taken, c.taken) << c.text;
    // After a refusal there is no end position to compare, and many of these texts would fail in
    // read_any() too.
    if (!taken) continue;
    json::Reader whole(c.text);
    ASSERT_TRUE(whole.read_any()) << c.text;
    // Catches a skip that accepts the right text but stops short or runs on. The first row carries
    // a blank and a comma after its value to make such a slip visible.
    EXPECT_EQ(fast.index(), whole.index()) << c.text;
  }
  // The reader's own nesting limit holds.
  for (const int depth : {10, 11}) {
    const std::string text = nested(depth);  // the readers view it
    json::Reader fast(text, 10);
    json::Reader whole(text, 10);
    // The two readers are compared with each other, not with a fixed answer, so what is required
    // is that they agree on either side of a limit of 10.
    EXPECT_EQ(fast.skip_common_value(), whole.read_any().has_value()) << depth;
  }
}

// All four JSON whitespace characters may follow the record, whereas a further value there is
// refused as trailing characters.
TEST(JsonReader, TrailingWhitespaceIsAccepted) {
  auto r = Trace::from_json_text(kTraceHead + "[]} \n\r\t ");
  ASSERT_TRUE(r) << r.error().chained();
}

// The literal's spelling decides the kind of number held: 5 is unsigned, 5.0 a float, -3 signed,
// and -0 a float because an integer could not keep its sign. A repeated key is no fault here,
// unlike in a record: "a" ends up as 3, its later value.
TEST(JsonReader, AnyValueKeepsNumberKindsAndSortsKeys) {
  json::Reader r(
      R"({"b":[5,5.0,-0,-3,18446744073709551615,-9223372036854775808],"a":1,"b2":2,"a":3})");
  auto v = r.read_any();
  ASSERT_TRUE(v) << v.error().chained();
  const auto& arr = (*v)["b"];
  EXPECT_TRUE(arr[0].is_number_unsigned());
  EXPECT_TRUE(arr[1].is_number_float());
  EXPECT_TRUE(arr[2].is_number_float());
  // The sign bit has to be asked for, since -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(arr[2].get<double>()));
  EXPECT_TRUE(arr[3].is_number_integer() && !arr[3].is_number_unsigned());
  // This is the largest 64-bit unsigned value; a detour through double would round it up to 2 to
  // the power 64.
  EXPECT_EQ(arr[4].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(arr[5].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(json::to_compact_text(*v),
            R"({"a":3,"b":[5,5.0,-0.0,-3,18446744073709551615,-9223372036854775808],"b2":2})");
}

// A null is a successful read of nothing, distinct from a failed read. The cut-off "nul" ends in
// an EOF fault at column 3, while "nulx" fails on its fourth character.
TEST(JsonReader, OptionalValueReaders) {
  const struct {
    const char* input;
    const char* result;
  } cases[] = {
      {" null", "none"},
      {"\"x\"", "x"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.input);
    auto v = json::read_json_opt_string(r);
    // Two layers are unwrapped here: the outer result tells whether the read worked, the inner
    // optional whether a string was there.
    std::string got = !v ? v.error().chained() : (*v ? **v : std::string("none"));
    EXPECT_EQ(got, c.result) << c.input;
  }
  json::Reader any("null");
  auto none = json::read_json_any_value(any);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// The two halves of the surrogate pair d83d and de00 must join into one character of four UTF-8
// bytes; encoding each half alone would give invalid UTF-8.
TEST(JsonReader, StringEscapesDecode) {
  json::Reader r(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  auto s = r.read_string();
  ASSERT_TRUE(s) << s.error().chained();
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

// A string with escapes is decoded into one block sized by its text, not
// grown by doubling, which left up to half of each block spare.
TEST(JsonReader, EscapedStringIsDecodedIntoOneBlockOfItsTextsSize) {
  std::string body;
  // Each round adds six bytes, since the backslash and the n are separate characters in the JSON
  // text. They decode to five, so 1200 bytes of text become a string of 1000.
  for (int i = 0; i < 200; ++i) body += "line\\n";
  const std::string text = "\"" + body + "\"";
  json::Reader r(text);
  std::string out;
  ASSERT_TRUE(r.read_string_into(out));
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_EQ(out.substr(0, 10), "line\nline\n");
  // The text between the quotes bounds the decoded size, as an escape never decodes to more bytes
  // than it is written with. Growth by doubling could overshoot that bound, for example from 960
  // to 1920.
  EXPECT_LE(out.capacity(), body.size());
}

// A message repeats at most 200 characters of an input text, cut between
// characters, never inside one.
TEST(JsonReader, MessagesEchoAtMostTwoHundredCharacters) {
  // Two-byte characters tell a limit in characters from one in bytes: 200 of them take 400 bytes,
  // and a cut at 200 bytes would keep just 100.
  std::string e_acute;
  for (int i = 0; i < 250; ++i) e_acute += "\xc3\xa9";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(json::echoed_input(e_acute), cut + "\u2026");
  // Exactly 200 characters are still echoed whole, without the ellipsis that marks a cut.
  EXPECT_EQ(json::echoed_input(cut), cut);
  EXPECT_EQ(json::describe_string(std::string(201, 'a')),
            "string \"" + std::string(200, 'a') + "\u2026\"");
  auto trace = Trace::from_json_text("\"" + std::string(100000, 'q') + "\"");
  ASSERT_FALSE(trace);
  // The bound leaves room for the 200 echoed characters and the fixed wording around them, while
  // an echo of the whole input would be far above it.
  EXPECT_LT(trace.error().chained().size(), 400u) << trace.error().chained();
}

// Comments are blanked byte for byte, as strip-json-comments does, so that
// the strict reader reads what such a host reads and reports the positions
// of the original text; strings are never taken for comments.
TEST(JsonReader, BlankedCommentsKeepOffsetsAndStrings) {
  const struct {
    std::string text;
    std::string blanked;
  } cases[] = {
      {"{\"a\": 1} // end", "{\"a\": 1}       "},
      {"// one\r\n{}", "      \r\n{}"},
      {"[1, /* two\nlines */ 2]", "[1,       \n         2]"},
      {R"({"url": "http://x/*y*/", "q": "\"//"})", R"({"url": "http://x/*y*/", "q": "\"//"})"},
      {"{} /* never closed", "{}                "},
      {"[1,/**/2]", "[1,    2]"},
      {"{\"a\": 1,}", "{\"a\": 1,}"},  // a trailing comma stays for the reader to refuse
  };
  // Comments become blanks of equal length, but line breaks stay, both LF and CRLF, because line
  // numbers are counted from them. A comment that is never closed is blanked to the end of the
  // text.
  for (const auto& c : cases) {
    EXPECT_EQ(json::blank_json_comments(c.text), c.blanked) << c.text;
  }
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  (void)json::blank_json_comments("[1 /*a*/, 2] // b", &ranges);
  EXPECT_EQ(ranges, (std::vector<std::pair<std::size_t, std::size_t>>{{3, 8}, {13, 17}}));

  // An error after a comment is where it is in the original text.
  const std::string text = "{\n  // note\n  \"a\": 1,\n}";
  // Kept in a variable because the reader views it; a temporary passed straight to the reader
  // would be gone before read_any() runs.
  const std::string blanked = json::blank_json_comments(text);
  json::Reader r(blanked);
  auto v = r.read_any();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "trailing comma at line 4 column 1");
}

}  // namespace
}  // namespace kf
