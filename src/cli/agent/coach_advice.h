// Coach advice at a session start: one line built from the newest earlier
// run's report, or the fixed banner when there is none. This build has no
// audited runs to advise from, so every session start gets the banner.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/agent/agent_policy.h"

namespace kf::cli {

// "KestrelFin coach is active; advice is local and advisory."
std::string_view coach_banner_text();

// The advice line from the newest report under the policy's artifact
// directory below `root`; none when there is no usable report.
std::optional<std::string> build_coach_report(const AgentPolicy& policy, const std::string& root);

}  // namespace kf::cli
