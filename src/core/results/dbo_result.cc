#include "core/results/dbo_result.h"

namespace kf {

Result<BranchDecision> BranchDecision::read_json(json::Reader& r) {
  BranchDecision v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void BranchDecision::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void BranchDecision::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue BranchDecision::to_json_value() const { return json::record_to_value(*this); }

Result<DboResult> DboResult::read_json(json::Reader& r) {
  DboResult v;
  if (auto s = json::read_record(r, v); !s) return fail(s.error());
  return v;
}

void DboResult::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void DboResult::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue DboResult::to_json_value() const { return json::record_to_value(*this); }

std::size_t DboResult::match_field(std::string_view key) {
  return json::match_field<DboResult>(key);
}

}  // namespace kf
