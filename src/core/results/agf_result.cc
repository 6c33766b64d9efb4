#include "core/results/agf_result.h"

namespace kf {

Result<UngroundedLiteral> UngroundedLiteral::read_json(json::Reader& r) {
  UngroundedLiteral v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void UngroundedLiteral::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void UngroundedLiteral::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue UngroundedLiteral::to_json_value() const { return json::record_to_value(*this); }

Result<AgfResult> AgfResult::read_json(json::Reader& r) {
  AgfResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void AgfResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void AgfResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue AgfResult::to_json_value() const { return json::record_to_value(*this); }

std::size_t AgfResult::match_field(std::string_view key) {
  return json::match_field<AgfResult>(key);
}

}  // namespace kf
