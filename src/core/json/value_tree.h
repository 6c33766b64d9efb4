// Value-tree field inserters: each puts one key with its value into the JSON
// object under construction, replacing an earlier member of the same key; the
// object keeps its members in ascending byte order of the key. Doubles that
// are not finite become null. None of them fails.
// Thread-safety: stateless functions over caller-owned values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"

namespace kf::json {

void insert_json_value_string_field(JsonValue& obj, std::string_view key, std::string_view v);
void insert_json_value_u32_field(JsonValue& obj, std::string_view key, std::uint32_t v);
void insert_json_value_f64_field(JsonValue& obj, std::string_view key, double v);
void insert_json_value_opt_f64_field(JsonValue& obj, std::string_view key,
                                     const std::optional<double>& v);
void insert_json_value_string_list_field(JsonValue& obj, std::string_view key,
                                         const std::vector<std::string>& v);
void insert_json_value_f64_map_field(JsonValue& obj, std::string_view key,
                                     const std::map<std::string, double>& v);

// Inserter of any declared enumeration or record, or a list or optional of one.
template <class T>
void insert_json_value_field(JsonValue& obj, std::string_view key, const T& v) {
  obj[std::string(key)] = Codec<T>::to_value(v);
}

}  // namespace kf::json
