// The host lifecycle event that `agent hook --event` names, with the texts the
// event log writes for it and whether it ends a run.
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kf::hosts {

enum class HookEvent : std::uint8_t {
  SessionStart,
  SessionEnd,
  AfterAgent,
  SubagentStart,
  SubagentStop,
  PreCompress,
  Stop,
};

// The command-line spellings in variant order: the value list of `--event`.
inline constexpr std::array<std::string_view, 7> kHookEventTexts = {
    "session-start", "session-end",  "after-agent", "subagent-start",
    "subagent-stop", "pre-compress", "stop"};

// The command-line spelling ("session-start").
std::string_view as_str(HookEvent v);

// The "lifecycle_event" text of the event log ("session_start").
std::string_view lifecycle_event_text(HookEvent v);

// The "event_type" text of the event log: "run_start" or "run_end".
std::string_view event_type_text(HookEvent v);

// Whether the event ends a run. pre-compress does not, although its event
// type is "run_end".
bool is_terminal(HookEvent v);

}  // namespace kf::hosts
