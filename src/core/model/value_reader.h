// Reading records from an already parsed JSON value tree (the fixes file is
// first parsed as a generic value, then taken apart). The messages are those
// of the text readers without a position: "invalid type: {found}, expected
// {expected}", "invalid value: ...", "unknown variant ...". Enumerations are
// a text, or a one-key object whose member value is null.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

// What a value is, as the "invalid type" messages name it: "null",
// "boolean `true`", "integer `5`", "floating point `5.0`", "string \"x\"",
// "sequence" or "map".
std::string describe_value(const JsonValue& v);

// The error "invalid type: {found}, expected {expected}" for `found`.
Error invalid_type_value(const JsonValue& found, std::string_view expected);

// The text of a string value; any other value fails with "expected a string".
Result<std::string> string_from_json_value(const JsonValue& v);

// An integer value from 0 to 4294967295. A float fails as an invalid type, a
// negative or too large integer as an invalid value, expecting "u32".
Result<std::uint32_t> u32_from_json_value(const JsonValue& v);

// The variant step of reading an enumeration from a value tree: the variant
// whose JSON text is exactly `variant`, handed back with `payload` (the member
// value of a one-key object, or null pointer for a string value) for the
// caller's check; else the unknown-variant error listing every text.
template <class E>
Result<std::pair<E, const JsonValue*>> read_json_value(std::string_view variant,
                                                       const JsonValue* payload) {
  if (auto e = json::enum_from_text<E>(variant)) return std::pair<E, const JsonValue*>{*e, payload};
  const auto& texts = json::EnumTraits<E>::texts;
  return fail(json::unknown_variant_message(variant, texts.data(), texts.size()));
}

// A variant given as an object value: exactly one key, the variant's text,
// whose value is null. No key or several keys fail with "invalid value: map,
// expected map with a single key"; another member value fails expecting "unit".
template <class E>
Result<E> read_json_value_object(const JsonValue& object) {
  if (!object.is_object() || object.size() != 1)
    return fail("invalid value: map, expected map with a single key");
  auto it = object.begin();
  auto read = read_json_value<E>(it.key(), &it.value());
  if (!read) return fail(read.error());
  if (!read->second->is_null()) return fail(invalid_type_value(*read->second, "unit"));
  return read->first;
}

// A variant given as a string value or as a one-key object value; any other
// value fails with "invalid type: {found}, expected string or map".
template <class E>
Result<E> enum_from_json_value(const JsonValue& v) {
  if (v.is_string()) {
    auto read = read_json_value<E>(v.get_ref<const std::string&>(), nullptr);
    if (!read) return fail(read.error());
    return read->first;
  }
  if (v.is_object()) return read_json_value_object<E>(v);
  return fail(invalid_type_value(v, "string or map"));
}

}  // namespace kf
