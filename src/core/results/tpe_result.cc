/*
 * Defines TpeResult's JSON members and wraps the generic enum helpers for GoalOrigin, so callers
 * need no templates.
 */
#include "core/results/tpe_result.h"

#include "core/json/value_tree.h"

namespace kf {

std::string_view as_str(GoalOrigin o) { return json::enum_text(o); }

JsonValue to_json_value(GoalOrigin o) { return json::Codec<GoalOrigin>::to_value(o); }

void insert_json_value_field(JsonValue& obj, GoalOrigin o) {
  // The key is spelled like the TpeResult member, so both forms agree.
  json::insert_json_value_field(obj, "goal_origin", o);
}

Result<GoalOrigin> read_goal_origin(json::Reader& r) { return json::read_enum<GoalOrigin>(r); }

Result<GoalOrigin> read_goal_origin_variant(json::Reader& r) {
  return json::read_variant_identifier<GoalOrigin>(r);
}

KF_JSON_RECORD_DEFINE(TpeResult)

}  // namespace kf
