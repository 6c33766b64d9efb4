// Lookups into generic JSON values as the foreign-format readers use them: a
// member of an unexpected kind counts as absent, a lookup on a value that is
// not an object finds nothing. Also the plain text of message content, the
// count parsing and saturating sums the readers share, and the
// whole-document read they all start from.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf::ingest {

// The member `key` of `v`, or null when `v` is not an object or has no such
// key. A present member holding JSON null is found.
const JsonValue* member(const JsonValue& v, std::string_view key);
JsonValue* member(JsonValue& v, std::string_view key);

inline bool has_member(const JsonValue& v, std::string_view key) {
  return member(v, key) != nullptr;
}

// The text of `v` when it is a JSON string, else null.
const std::string* as_text(const JsonValue* v);

// The member `key` when it is a JSON string (the empty string included).
inline const std::string* text_member(const JsonValue& v, std::string_view key) {
  return as_text(member(v, key));
}
// The same, for taking the text out of a value that is about to be dropped.
inline std::string* text_member(JsonValue& v, std::string_view key) {
  JsonValue* m = member(v, key);
  return m != nullptr && m->is_string() ? &m->get_ref<std::string&>() : nullptr;
}

// The plain text of a message's "content" as chat APIs and transcripts write
// it: a text as it is; of a list, each element that is a non-empty text or
// has a non-empty text "text" member, joined with line feeds; of an object,
// its "text" member when a text; else the empty text.
std::string content_text(const JsonValue& value);

// The member `key` when it is a JSON array / object, else null.
const JsonArray* array_member(const JsonValue& v, std::string_view key);
JsonArray* array_member(JsonValue& v, std::string_view key);

// The value of a JSON number that is a non-negative integer (written without
// fraction or exponent and within 64 bits); none for anything else.
std::optional<std::uint64_t> non_negative_integer(const JsonValue& v);

// The value of a text made of an optional "+" and one or more ASCII digits
// (leading zeros allowed) when it fits in 64 bits; none otherwise.
std::optional<std::uint64_t> parse_count_text(std::string_view s);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

inline std::uint32_t saturate_u32(std::uint64_t v) {
  return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

inline std::uint32_t saturating_add_u32(std::uint32_t a, std::uint64_t b) {
  return saturate_u32(saturating_add(a, b));
}

// `s` without the Unicode White_Space characters at both ends (the same
// result as text::trim_white_space). Only the white space itself is decoded,
// so a long text costs nothing beyond its blank ends.
std::string_view trim_space(std::string_view s);

// True when `s` is empty or all Unicode white space.
inline bool is_blank(std::string_view s) { return trim_space(s).empty(); }

// `text` without one leading byte-order mark (U+FEFF in UTF-8).
std::string_view skip_bom(std::string_view text);

}  // namespace kf::ingest
