// Coach advice at a session start: one line built from the newest earlier
// run's "report.json" under the policy's artifact directory (its TAS, grade,
// token count and first fixes) and a fixed advisory sentence, or the fixed
// banner when there is no usable report. Only the newest report, by
// modification time, is tried. Reads under the scope root only and writes
// nothing; every problem on the way means no advice.
// Thread-safety: reads the file system; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "hosts/agent_policy.h"
#include "hosts/scope_root.h"

namespace kf::hosts {

// "KestrelFin coach is active; advice is local and advisory."
std::string_view coach_banner_text();

// The advice line from the newest report under the policy's artifact
// directory below `root`, cut to 700 characters; none when there is no
// usable report.
std::optional<std::string> build_coach_report(const AgentPolicy& policy, const ScopeRoot& root);

// The advice line of one parsed report; `dir_name` is the name of the run
// directory that holds it (the label when the report has no "trace_id").
std::string coach_advice_text(const JsonValue& report, std::string_view dir_name);

}  // namespace kf::hosts
