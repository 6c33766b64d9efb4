// Attribute values: which alternative a JSON value reads as (repeated member
// names included), their plain JSON values, and span status codes.
#include "ingest/otlp_attribute_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/json/json_writer.h"

namespace kf {
namespace {

// There is no default case, so a compiler that warns about unhandled enumerators can point out a
// new Kind. A value outside the enum gives "?", which matches no row of the table.
const char* kind_name(AttributeValue::Kind k) {
  switch (k) {
    case AttributeValue::Kind::String:
      return "String";
    case AttributeValue::Kind::Int:
      return "Int";
    case AttributeValue::Kind::Bool:
      return "Bool";
    case AttributeValue::Kind::Double:
      return "Double";
    case AttributeValue::Kind::Other:
      return "Other";
  }
  return "?";
}

// Every row must read without an error: a field of the wrong type moves the value to Other instead
// of failing the read. Whether it then has a plain value is a separate question, so the two
// results are checked apart.
TEST(OtlpAttributeValue, AlternativesAndPlainValues) {
  struct Case {
    const char* json;
    const char* kind;
    // An absent result differs from a JSON null, which shows as the text null.
    const char* plain;  // compact text, or "<absent>"
  };
  // An intValue that cannot be converted still selects Int and only loses its plain value:
  // 9223372036854775808 is one above the signed 64-bit maximum, so it is absent both as a number
  // and as text. With several fields, String wins over Int and Int over Bool, even when boolValue
  // is written first. Under Other, one element without a plain value makes the whole array absent,
  // and a repeated kvlist key keeps its last value.
  const Case cases[] = {
      {R"({"intValue":"42"})", "Int", "42"},
      {R"({"intValue":42})", "Int", "42"},
      {R"({"int_value":-5})", "Int", "-5"},
      {R"({"intValue":9223372036854775808})", "Int", "<absent>"},
      {R"({"intValue":"9223372036854775808"})", "Int", "<absent>"},
      {R"({"intValue":"-9223372036854775808"})", "Int", "-9223372036854775808"},
      {R"({"intValue":12.0})", "Int", "<absent>"},
      {R"({"intValue":" 7"})", "Int", "<absent>"},
      {R"({"intValue":"+"})", "Int", "<absent>"},
      {R"({"intValue":""})", "Int", "<absent>"},
      {R"({"intValue":null})", "Int", "<absent>"},
      {R"({"intValue":"+7"})", "Int", "7"},
      {R"({"intValue":"007"})", "Int", "7"},
      {R"({"stringValue":"a","intValue":"1"})", "String", "\"a\""},
      {R"({"boolValue":true,"intValue":"3"})", "Int", "3"},
      // A field given twice refuses its alternative; Other keeps the last.
      {R"({"stringValue":"a","string_value":"b"})", "Other", "\"a\""},
      {R"({"stringValue":"a","stringValue":"b"})", "Other", "\"b\""},
      {R"({"int_value":1,"intValue":2})", "Other", "2"},
      {R"({"stringValue":5})", "Other", "<absent>"},
      {R"({"string_value":5})", "Other", R"({"string_value":5})"},
      {R"({"boolValue":"true"})", "Other", "<absent>"},
      {R"({"doubleValue":"1.5"})", "Other", "<absent>"},
      {R"({"doubleValue":null})", "Other", "<absent>"},
      {R"({"doubleValue":2})", "Double", "2.0"},
      {R"({"double_value":1.5})", "Double", "1.5"},
      {R"({"bytesValue":"AAE="})", "Other", "<absent>"},
      {R"({"stringValueStrindex":3})", "Other", "<absent>"},
      {R"({"stringValue":"a","bytesValue":"AAE="})", "String", "\"a\""},
      {R"({"arrayValue":{"values":[{"stringValue":"a"},{"intValue":"2"}]}})", "Other",
       R"(["a",2])"},
      {R"({"arrayValue":{"values":[{"stringValue":"a"},{"bytesValue":""}]}})", "Other", "<absent>"},
      {R"({"arrayValue":{}})", "Other", R"({"arrayValue":{}})"},
      {R"({"kvlistValue":{"values":[{"key":"a","value":{"intValue":"1"}},{"key":"a","value":{"boolValue":true}}]}})",
       "Other", R"({"a":true})"},
      {R"({"kvlistValue":{"values":[{"key":"a"}]}})", "Other", "<absent>"},
      {R"({"kvlistValue":{"values":[{"key":1,"value":2}]}})", "Other", "<absent>"},
      {R"({"kvlistValue":{"values":[]}})", "Other", "{}"},
      {R"("hello")", "Other", "\"hello\""},
      {R"([1,{"intValue":"2"}])", "Other", R"([1,{"intValue":"2"}])"},
      {"{}", "Other", "{}"},
      {"null", "Other", "null"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.json);
    auto v = AttributeValue::read_json(r);
    // The lines below dereference v, so a failed read has to end the test.
    ASSERT_TRUE(v) << c.json << ": " << v.error().chained();
    EXPECT_EQ(kind_name(v->kind()), std::string(c.kind)) << c.json;
    auto plain = attribute_value_to_json(*v);
    EXPECT_EQ(plain ? json::to_compact_text(*plain) : std::string("<absent>"), c.plain) << c.json;
  }
}

TEST(OtlpAttributeValue, NonFiniteDoubleIsAbsent) {
  // Built directly because JSON has no way to write infinity, and for the same reason there is no
  // plain value to return.
  AttributeValue v{std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(attribute_value_to_json(v));
}

TEST(OtlpAttributeValue, StatusCodes) {
  struct Case {
    const char* json;
    const char* result;  // "error", "ok" or the read error
  };
  // Only the number 2 and the exact texts "2" and "STATUS_CODE_ERROR" mean an error; other text,
  // such as " 2" with its blank, reads and counts as ok. Numbers must be integers within signed 32
  // bits: -2147483648 reads, but 2147483648 is one too large and is refused at its tenth and last
  // digit.
  const Case cases[] = {
      {"2", "error"},
      {R"("2")", "error"},
      {R"("STATUS_CODE_ERROR")", "error"},
      {"1", "ok"},
      {"0", "ok"},
      {R"("STATUS_CODE_OK")", "ok"},
      {R"("Error")", "ok"},
      {R"(" 2")", "ok"},
      {"-2147483648", "ok"},
      {"2.0", "data did not match any variant of untagged enum SpanStatusCode at line 1 column 3"},
      {"2147483648",
       "data did not match any variant of untagged enum SpanStatusCode at line 1 column 10"},
      {"true", "data did not match any variant of untagged enum SpanStatusCode at line 1 column 4"},
      {"[2]", "data did not match any variant of untagged enum SpanStatusCode at line 1 column 3"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.json);
    auto code = SpanStatusCode::read_json(r);
    // Folds the three outcomes into one text to compare; code is dereferenced only once it is
    // known to hold a value.
    std::string got =
        !code ? code.error().chained() : (SpanStatusCode::is_error(*code) ? "error" : "ok");
    EXPECT_EQ(got, c.result) << c.json;
  }
}

TEST(OtlpAttributeValue, DecimalIntegerText) {
  EXPECT_EQ(parse_decimal_integer_text("-0"), 0);
  EXPECT_EQ(parse_decimal_integer_text("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_decimal_integer_text("-9223372036854775808"), INT64_MIN);
  // The first two lie one beyond each 64-bit limit. The others show that at least one digit is
  // needed, that only one sign may precede the digits, and that blanks, points, exponents and
  // separators are refused.
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "", "-", "+-1", "1e3",
                          "1.0", " 1", "1_000"}) {
    EXPECT_FALSE(parse_decimal_integer_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace kf
