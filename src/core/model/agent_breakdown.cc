#include "core/model/agent_breakdown.h"

namespace kf {

Result<AgentBreakdown> AgentBreakdown::read_json(json::Reader& r) {
  AgentBreakdown rec;
  if (auto s = json::read_record(r, rec); !s) return fail(s.error());
  return rec;
}

Result<AgentBreakdown> AgentBreakdown::from_json_text(std::string_view text) {
  return json::from_json_text<AgentBreakdown>(text);
}

Result<std::vector<AgentBreakdown>> AgentBreakdown::read_json_list(json::Reader& r) {
  std::vector<AgentBreakdown> list;
  if (auto s = json::Codec<std::vector<AgentBreakdown>>::read(r, list); !s)
    return fail(s.error());
  return list;
}

JsonValue AgentBreakdown::to_json_value() const { return json::record_to_value(*this); }

void AgentBreakdown::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void AgentBreakdown::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

}  // namespace kf
