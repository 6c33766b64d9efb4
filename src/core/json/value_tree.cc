/*
 * Turns C++ strings, numbers, lists and maps into JSON values and stores each under its key
 * through one shared helper, so that replacement works alike for every type.
 */
#include "core/json/value_tree.h"

namespace kf::json {
namespace {

// `obj` must already hold an object, since its JsonObject is taken by reference here.
void put(JsonValue& obj, std::string_view key, JsonValue v) {
  obj.get_ref<JsonObject&>().insert_or_assign(std::string(key), std::move(v));
}

}  // namespace

void insert_json_value_string_field(JsonValue& obj, std::string_view key, std::string_view v) {
  put(obj, key, JsonValue(std::string(v)));
}
void insert_json_value_u32_field(JsonValue& obj, std::string_view key, std::uint32_t v) {
  // Widening to 64 bits is lossless, so 4294967295 stays exact.
  put(obj, key, JsonValue(static_cast<std::uint64_t>(v)));
}
void insert_json_value_f64_field(JsonValue& obj, std::string_view key, double v) {
  put(obj, key, f64_to_value(v));
}
void insert_json_value_opt_f64_field(JsonValue& obj, std::string_view key,
                                     const std::optional<double>& v) {
  // An absent value still writes its key, with null.
  put(obj, key, v ? f64_to_value(*v) : JsonValue(nullptr));
}
void insert_json_value_string_list_field(JsonValue& obj, std::string_view key,
                                         const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty list `[]`.
  JsonValue arr = JsonValue::array();
  for (const auto& s : v) arr.push_back(JsonValue(s));
  put(obj, key, std::move(arr));
}
void insert_json_value_f64_map_field(JsonValue& obj, std::string_view key,
                                     const std::map<std::string, double>& v) {
  JsonValue m = JsonValue::object();
  // Map keys are unique, so no entry here replaces another.
  for (const auto& [k, x] : v) m.get_ref<JsonObject&>().insert_or_assign(k, f64_to_value(x));
  put(obj, key, std::move(m));
}

}  // namespace kf::json
