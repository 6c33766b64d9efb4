// OTLP attribute values and span status codes: how they are read from JSON
// (every exporter's spelling of an AnyValue object, or a plain JSON value in
// its place) and how an attribute value becomes a plain JSON value.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

// The value of one attribute: the first of five alternatives that accepts the
// JSON value, tried in declaration order.
struct AttributeValue {
  enum class Kind : std::uint8_t { String, Int, Bool, Double, Other };
  // Int: the member's JSON value as written (number, text or anything else).
  struct Int {
    JsonValue value;
  };
  // Other: the whole JSON value (objects keyed in byte order, a repeated
  // member name keeping its last value).
  struct Other {
    JsonValue value;
  };
  std::variant<std::string, Int, bool, double, Other> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // The text of the String alternative, else null.
  const std::string* string() const { return std::get_if<std::string>(&v); }

  // Reads one JSON value at the reader's position. Other takes every
  // well-formed value, so this fails only with the reader's syntax or
  // nesting error, never with a refusal of the value.
  static Result<AttributeValue> read_json(json::Reader& r);
  // The same into `out` (no move of the value).
  static Status read_into(json::Reader& r, AttributeValue& out);
};

// The code of a span status: a signed 32-bit integer or a text.
struct SpanStatusCode {
  std::variant<std::int32_t, std::string> v;

  // Reads one JSON value; fails with "data did not match any variant of
  // untagged enum SpanStatusCode" for anything but such an integer or a text.
  static Result<SpanStatusCode> read_json(json::Reader& r);
  static Status read_into(json::Reader& r, SpanStatusCode& out);

  // True for the integer 2 and the texts "2" and "STATUS_CODE_ERROR" (exact).
  static bool is_error(const SpanStatusCode& code);
};

// The value of a decimal integer text: one optional "+" or "-", then one or
// more ASCII digits and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_decimal_integer_text(std::string_view s);

// The plain JSON value of an attribute value, or none when it cannot be used.
std::optional<JsonValue> attribute_value_to_json(const AttributeValue& v);

// The plain JSON value of an AnyValue object (any other value is copied), or
// none when the object's value cannot be used.
std::optional<JsonValue> flatten_any_value(const JsonValue& v);

// Each item flattened, or none at the first item that gives none.
std::optional<std::vector<JsonValue>> flatten_any_value_list(const JsonArray& items);

}  // namespace kf
