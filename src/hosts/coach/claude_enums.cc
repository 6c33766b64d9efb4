/*
 * Gives the settings their texts: as_str looks them up in the header's KF_JSON_ENUM tables,
 * display spells its own.
 */
#include "hosts/coach/claude_enums.h"

namespace kf::hosts {

std::string_view as_str(ClaudeSettingsScope v) { return json::enum_text(v); }
std::string_view as_str(CoachMode v) { return json::enum_text(v); }

std::string_view display(CoachMode v) { return v == CoachMode::Passive ? "Passive" : "Coach"; }

}  // namespace kf::hosts
