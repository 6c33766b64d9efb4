#include "ingest/otlp_genai_content.h"

#include <string_view>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "ingest/json_access.h"

namespace kf {
namespace {

void walk_string(std::string_view text, std::vector<std::string>& pieces) {
  const std::string_view trimmed = ingest::trim_space(text);
  if (trimmed.empty()) return;
  if (trimmed.front() == '[' || trimmed.front() == '{') {
    // Embedded JSON is walked instead of being added as text; text that only
    // looks like JSON is kept.
    json::Reader r(trimmed);
    JsonValue embedded;
    if (r.read_any_into(embedded) && r.end_of_text()) {
      extract_message_text(embedded, pieces);
      return;
    }
  }
  pieces.emplace_back(trimmed);
}

// "result" and "arguments": a string is walked, any other value is one piece
// of its compact JSON text.
void walk_payload(const JsonValue& v, std::vector<std::string>& pieces) {
  if (v.is_string()) {
    walk_string(v.get_ref<const std::string&>(), pieces);
    return;
  }
  pieces.push_back(json::to_compact_text(v));
}

}  // namespace

void extract_message_text(const JsonValue& value, std::vector<std::string>& pieces) {
  using T = JsonValue::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
    case T::binary:  // never built by the readers
      return;
    case T::boolean:
      pieces.emplace_back(value.get<bool>() ? "true" : "false");
      return;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      pieces.push_back(json::to_compact_text(value));
      return;
    case T::string:
      walk_string(value.get_ref<const std::string&>(), pieces);
      return;
    case T::array:
      for (const JsonValue& e : value.get_ref<const JsonArray&>()) extract_message_text(e, pieces);
      return;
    case T::object:
      break;
  }
  const auto& obj = value.get_ref<const JsonObject&>();
  const auto find = [&](const char* key) -> const JsonValue* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
  };
  if (const JsonValue* m = find("content")) extract_message_text(*m, pieces);
  if (const JsonValue* m = find("text")) extract_message_text(*m, pieces);
  if (const JsonValue* m = find("result")) walk_payload(*m, pieces);
  // A tool response part carries the tool's result under "response".
  if (const JsonValue* m = find("response")) {
    const JsonValue* type = find("type");
    if (type != nullptr && type->is_string() &&
        type->get_ref<const std::string&>() == "tool_call_response") {
      walk_payload(*m, pieces);
    }
  }
  if (const JsonValue* m = find("arguments")) walk_payload(*m, pieces);
  if (const JsonValue* m = find("parts")) extract_message_text(*m, pieces);
  if (const JsonValue* m = find("messages")) extract_message_text(*m, pieces);
  if (const JsonValue* m = find("message")) extract_message_text(*m, pieces);
}

}  // namespace kf
