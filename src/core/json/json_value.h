// The generic JSON value tree: nlohmann::json, whose objects keep their keys in
// ascending byte order (std::map) and whose numbers keep three kinds apart
// (unsigned, signed, float). Values are built by our reader and printed by our
// writers; the library's own parse() and dump() are never used.
// Thread-safety: plain values.
#pragma once

#include <nlohmann/json.hpp>

namespace kf {

using JsonValue = nlohmann::json;
using JsonObject = JsonValue::object_t;
using JsonArray = JsonValue::array_t;

}  // namespace kf
