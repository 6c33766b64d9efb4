#include "core/results/tpe_result.h"

#include "core/json/value_tree.h"

namespace kf {

std::string_view as_str(GoalOrigin o) { return json::enum_text(o); }

JsonValue to_json_value(GoalOrigin o) { return json::Codec<GoalOrigin>::to_value(o); }

void insert_json_value_field(JsonValue& obj, GoalOrigin o) {
  json::insert_json_value_field(obj, "goal_origin", o);
}

Result<GoalOrigin> read_goal_origin(json::Reader& r) { return json::read_enum<GoalOrigin>(r); }

Result<GoalOrigin> read_goal_origin_variant(json::Reader& r) {
  return json::read_variant_identifier<GoalOrigin>(r);
}

Result<TpeResult> TpeResult::read_json(json::Reader& r) {
  TpeResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void TpeResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void TpeResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue TpeResult::to_json_value() const { return json::record_to_value(*this); }

std::size_t TpeResult::match_field(std::string_view key) {
  return json::match_field<TpeResult>(key);
}

}  // namespace kf
