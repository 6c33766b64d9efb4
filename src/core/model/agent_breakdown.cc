/*
 * Supplies AgentBreakdown's JSON code and a list reader that returns the complete list or the read
 * error.
 */
#include "core/model/agent_breakdown.h"

namespace kf {

KF_JSON_RECORD_DEFINE(AgentBreakdown)

Result<std::vector<AgentBreakdown>> AgentBreakdown::read_json_list(json::Reader& r) {
  std::vector<AgentBreakdown> list;
  if (auto s = json::Codec<std::vector<AgentBreakdown>>::read(r, list); !s) return fail(s.error());
  return list;
}

}  // namespace kf
