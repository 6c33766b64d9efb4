// The two settings of the Claude Code coach: which Claude Code settings file
// its hooks go into and how its session-end hook advises. Each variant has
// exactly one lowercase text, used alike on the command line and in the hook
// command lines install writes.
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/json/json_record.h"

namespace kf::hosts {

// Which Claude Code settings file the hook installation edits.
enum class ClaudeSettingsScope : std::uint8_t { Local, Project, User };

// Behaviour of the Claude Code hooks.
enum class CoachMode : std::uint8_t { Passive, Coach };

// The value text of a variant ("local", "coach").
std::string_view as_str(ClaudeSettingsScope v);
std::string_view as_str(CoachMode v);

// The capitalised name that outputs print for a mode: "Passive", "Coach".
std::string_view display(CoachMode v);

}  // namespace kf::hosts

namespace kf::json {

KF_JSON_ENUM(hosts::ClaudeSettingsScope, "local", "project", "user");
KF_JSON_ENUM(hosts::CoachMode, "passive", "coach");

}  // namespace kf::json
