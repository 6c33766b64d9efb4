#include "core/results/tca_result.h"

namespace kf {

Result<ToolMisfire> ToolMisfire::read_json(json::Reader& r) {
  ToolMisfire misfire;
  if (auto s = json::read_record(r, misfire); !s) return fail(s.error());
  return misfire;
}

void ToolMisfire::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void ToolMisfire::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue ToolMisfire::to_json_value() const { return json::record_to_value(*this); }

Result<TcaResult> TcaResult::read_json(json::Reader& r) {
  TcaResult result;
  if (auto s = json::read_record(r, result); !s) return fail(s.error());
  return result;
}

void TcaResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void TcaResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue TcaResult::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
