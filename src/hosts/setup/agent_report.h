// The result of a reporting agent command (install, uninstall, status,
// doctor): one report as a JSON value and as text, of which the command line
// prints the one its output form asks for.
// Thread-safety: a plain value.
#pragma once

#include <string>

#include "core/json/json_value.h"

namespace kf::hosts {

struct AgentReport {
  JsonValue value;
  std::string text;
};

}  // namespace kf::hosts
