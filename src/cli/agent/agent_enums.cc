/*
 * Gives each agent enum its text by handing the value to json::enum_text.
 */
#include "cli/agent/agent_enums.h"

namespace kf::cli {

std::string_view as_str(AgentHost v) { return json::enum_text(v); }
std::string_view as_str(AgentScope v) { return json::enum_text(v); }
std::string_view as_str(AgentMode v) { return json::enum_text(v); }

}  // namespace kf::cli
