/*
 * Takes strings and u32 numbers out of parsed JSON values, and words the errors for values that
 * don't fit. Each reader checks the value's type before getting its content, and describe_value
 * supplies the "found" part of the messages.
 */
#include "core/model/value_reader.h"

#include <limits>

#include "core/json/json_reader.h"

namespace kf {

std::string describe_value(const JsonValue& v) {
  json::Number n;
  switch (v.type()) {
    case JsonValue::value_t::null:
      return "null";
    case JsonValue::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case JsonValue::value_t::number_unsigned:
      // The kind is set together with the matching field, so that describe_number is told which of
      // u, i and f holds the number.
      n.kind = json::Number::Kind::Unsigned;
      n.u = v.get<std::uint64_t>();
      return json::describe_number(n);
    case JsonValue::value_t::number_integer:
      n.kind = json::Number::Kind::Signed;
      n.i = v.get<std::int64_t>();
      return json::describe_number(n);
    case JsonValue::value_t::number_float:
      n.kind = json::Number::Kind::Float;
      n.f = v.get<double>();
      return json::describe_number(n);
    case JsonValue::value_t::string:
      return json::describe_string(v.get_ref<const std::string&>());
    case JsonValue::value_t::array:
      return "sequence";
    case JsonValue::value_t::object:
      return "map";
    default:
      // Binary values and the discarded marker never come from our reader.
      return "unknown";
  }
}

Error invalid_type_value(const JsonValue& found, std::string_view expected) {
  return Error("invalid type: " + describe_value(found) + ", expected " + std::string(expected));
}

Result<std::string> string_from_json_value(const JsonValue& v) {
  if (!v.is_string()) return fail(invalid_type_value(v, "a string"));
  return v.get<std::string>();
}

Result<std::uint32_t> u32_from_json_value(const JsonValue& v) {
  // The test is on the stored type, not the amount: 5.0 is refused as an invalid type although it
  // is whole.
  if (!v.is_number_integer()) return fail(invalid_type_value(v, "u32"));
  // A tree built in code may hold a non-negative number as a signed integer.
  bool in_range = v.is_number_unsigned()
                      ? v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                      : v.get<std::int64_t>() >= 0 &&
                            v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
  // A 5 stored signed or unsigned converts alike here; -1 and 4294967296 fail the range check and
  // get the invalid value error.
  if (in_range) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  return fail("invalid value: " + describe_value(v) + ", expected u32");
}

}  // namespace kf
