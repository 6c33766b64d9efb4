// Which agent host is meant, under which root an installation lives and how
// strongly a project is captured and coached. Each variant has exactly one
// lowercase text, used alike on the command line, in the install state file,
// in the policy file, in hook command lines and in every output of the agent
// commands. The JSON reader matches the texts exactly and also takes the
// one-member form {"codex": null}.
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/json/json_record.h"

namespace kf::hosts {

// `Auto` is a request, not a host: install resolves it to a detected host,
// status and uninstall widen their selection to every host.
enum class AgentHost : std::uint8_t { Auto, Codex, Claude, Gemini, Generic };

enum class AgentScope : std::uint8_t { Project, User, Image };

enum class AgentMode : std::uint8_t { Off, Passive, Coach, Enforce };

// The text of a variant ("codex", "user", "enforce").
std::string_view as_str(AgentHost v);
std::string_view as_str(AgentScope v);
std::string_view as_str(AgentMode v);

}  // namespace kf::hosts

namespace kf::json {

KF_JSON_ENUM(hosts::AgentHost, "auto", "codex", "claude", "gemini", "generic");
KF_JSON_ENUM(hosts::AgentScope, "project", "user", "image");
KF_JSON_ENUM(hosts::AgentMode, "off", "passive", "coach", "enforce");

}  // namespace kf::json
