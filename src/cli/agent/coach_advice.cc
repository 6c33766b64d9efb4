/*
 * Supplies the fixed session-start banner; the report builder yields no advice for any input.
 */
#include "cli/agent/coach_advice.h"

namespace kf::cli {

std::string_view coach_banner_text() {
  return "KestrelFin coach is active; advice is local and advisory.";
}

std::optional<std::string> build_coach_report(const AgentPolicy&, const std::string&) {
  return std::nullopt;
}

}  // namespace kf::cli
