// The compact optional text against std::optional<std::string>: the same
// comparisons, value semantics, and the same JSON reading, writing and value
// trees, including the reader's errors.
#include "core/text/optional_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json_record.h"
#include "core/model/trace.h"

namespace kf {
namespace {

using Opt = std::optional<std::string>;

// The samples keep absent and empty apart, pair two texts of equal length that differ in content,
// and add a 40-character text, longer than common std::string implementations store inline.
const std::vector<Opt> kSamples = {std::nullopt, std::string(), std::string("x"), std::string("y"),
                                   std::string(40, 'z')};

// std::optional supplies the expected answer for each comparison, so no result table is needed.
// The nested loop covers all 25 ordered pairs, including a sample against itself, and mixed
// comparisons run with OptionalText on either side.
TEST(OptionalText, ComparesLikeStdOptional) {
  for (const Opt& a : kSamples) {
    const OptionalText ta(a);
    // The quotes let a failure message tell the empty text, shown as "", from nullopt.
    const std::string name = a ? '"' + *a + '"' : "nullopt";
    EXPECT_EQ(ta.has_value(), a.has_value()) << name;
    EXPECT_EQ(ta == std::nullopt, a == std::nullopt) << name;
    EXPECT_EQ(ta == "x", a == "x") << name;
    EXPECT_EQ(ta == std::string("x"), a == std::string("x")) << name;
    EXPECT_EQ(ta == std::string_view("x"), a == std::string_view("x")) << name;
    EXPECT_EQ(ta != "x", a != "x") << name;
    EXPECT_EQ(ta.value_or("none"), a.value_or("none")) << name;
    EXPECT_EQ(ta.to_optional(), a) << name;
    for (const Opt& b : kSamples) {
      EXPECT_EQ(ta == OptionalText(b), a == b) << name;
      EXPECT_EQ(ta == b, a == b) << name;
      EXPECT_EQ(b == ta, a == b) << name;
      EXPECT_EQ(ta != b, a != b) << name;
    }
  }
}

TEST(OptionalText, HasValueSemantics) {
  OptionalText a("first");
  OptionalText b = a;
  *b += " changed";
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, "first changed");

  b = a;
  EXPECT_EQ(b, "first");
  a = std::nullopt;
  b = a;
  EXPECT_FALSE(b.has_value());

  // 64 characters exceed the usual inline string buffer, so the move is also exercised on a
  // heap-held text. A moved-from std::optional would still report a value; OptionalText becomes
  // absent instead.
  OptionalText c(std::string(64, 'q'));
  OptionalText d = std::move(c);
  EXPECT_EQ(d, std::string(64, 'q'));
  EXPECT_FALSE(c.has_value());  // NOLINT(bugprone-use-after-move): moved-from is absent

  // Without arguments, emplace makes a present empty text, which must not be confused with
  // absence.
  d.emplace();
  EXPECT_EQ(d, "");
  EXPECT_TRUE(d.has_value());
  d = Opt("from optional");
  EXPECT_EQ(d->size(), 13u);
  // Assigning an empty std::optional clears the text that was there.
  d = Opt();
  EXPECT_FALSE(d);
  EXPECT_THROW((void)d.value(), std::bad_optional_access);
  d = "lit";
  EXPECT_EQ(d.value(), "lit");
  d.reset();
  EXPECT_EQ(d, std::nullopt);
}

// Read, write and value tree agree with std::optional<std::string>'s codec,
// errors included.
TEST(OptionalText, JsonCodecMatchesStdOptional) {
  // The first five are JSON null or strings, covering escapes, a surrogate pair and surrounding
  // spaces. The rest are cut short, of another type or empty.
  const std::vector<std::string> texts = {
      "null", R"("")", R"("a\"b\\c")", R"("\u00e9\ud83d\ude00")", " \"x\" ",
      "nul",  "1",     "[]",           R"("unterminated)",        ""};
  for (const std::string& text : texts) {
    auto expected = json::from_json_text<Opt>(text);
    auto got = json::from_json_text<OptionalText>(text);
    // This must be an ASSERT, because the lines below dereference both results or read both errors
    // depending on expected alone.
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (!expected) {
      EXPECT_EQ(got.error().chained(), expected.error().chained()) << text;
      continue;
    }
    EXPECT_EQ(*got, *expected) << text;
    EXPECT_EQ(json::to_json_text(*got), json::to_json_text(*expected)) << text;
    EXPECT_EQ(json::Codec<OptionalText>::to_value(*got), json::Codec<Opt>::to_value(*expected))
        << text;
  }
}

// A step's optional texts: absent ones are left out, present ones (empty
// included) are written and read back; the key order is the declared one.
TEST(OptionalText, StepFieldsRoundTrip) {
  TraceStep step;
  step.id = 3;
  step.tokens = 7;
  step.step_type = StepType::ToolCall;
  step.content = "c";
  step.tool_name = "t";
  step.tool_success = false;
  step.tool_error = "boom";
  step.agent_id = "";
  step.output = "o";
  std::string text;
  step.write_json(text);
  // input_context was never set, so its key is missing, while the empty agent_id and the false
  // tool_success are still written.
  EXPECT_EQ(text,
            R"({"id":3,"type":"tool_call","content":"c","tokens":7,"tool_name":"t",)"
            R"("tool_success":false,"tool_error":"boom","agent_id":"","output":"o","flags":[],)"
            R"("flag_details":[]})");
  auto back = TraceStep::from_json_text(text);
  ASSERT_TRUE(back) << back.error().chained();
  EXPECT_EQ(*back, step);
  EXPECT_FALSE(back->input_context.has_value());

  // An explicit null must read the same as a missing key. The text also omits type and the flag
  // lists, which the reader accepts.
  auto nulls = TraceStep::from_json_text(
      R"({"id":1,"content":"","tokens":0,"tool_error":null,"agent_id":null,"input_context":"i"})");
  ASSERT_TRUE(nulls) << nulls.error().chained();
  EXPECT_EQ(nulls->tool_error, std::nullopt);
  EXPECT_EQ(nulls->agent_id, std::nullopt);
  EXPECT_EQ(nulls->input_context, "i");
}

}  // namespace
}  // namespace kf
