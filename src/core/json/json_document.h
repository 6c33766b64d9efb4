// A whole text read as exactly one JSON document, in strict JSON or in the
// syntax with comments (line and block comments, never trailing commas), and
// such a text edited to hold a new value: only the members and elements whose
// values changed move, so every other byte (comments, key order, layout,
// number spellings) stays as it was written.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf::json {

// Strict JSON, or JSON whose comments are blanked before it is read.
enum class JsonSyntax { Json, JsonWithComments };

// Reads `text` as exactly one JSON document in `syntax` (only spaces, tabs,
// carriage returns and line feeds may follow); the reader's error on failure.
Result<JsonValue> read_json_document(std::string_view text, JsonSyntax syntax = JsonSyntax::Json);

// The text of `value` made from `text`, which reads as a document in
// `syntax`: members and elements whose values did not change keep their
// bytes, changed scalars are replaced in place, removed members go with
// their line and comma, and new ones are added at the end of their object
// (an array's new elements where the old ones changed), laid out in the
// indentation the file uses. `rewritten` is set when that text would not
// read back as `value` (never expected), and the whole value is then
// written pretty, without the comments.
struct EditedJsonText {
  std::string text;
  bool rewritten = false;
};
EditedJsonText edit_json_text(std::string_view text, JsonSyntax syntax, const JsonValue& value);

// The kind of `value` with its article, for messages: "a string", "an
// array", "null" ...
std::string_view json_kind_phrase(const JsonValue& value);

// Whether `value` is an object or array holding, at every depth, only empty
// objects and arrays (true for {} and for {"hooks": {"Stop": []}}).
bool holds_only_empty_containers(const JsonValue& value);

}  // namespace kf::json
