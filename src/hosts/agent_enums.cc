/*
 * Looks up the text of each variant through the shared JSON enum helper.
 */
#include "hosts/agent_enums.h"

namespace kf::hosts {

std::string_view as_str(AgentHost v) { return json::enum_text(v); }
std::string_view as_str(AgentScope v) { return json::enum_text(v); }
std::string_view as_str(AgentMode v) { return json::enum_text(v); }

}  // namespace kf::hosts
