// The two inputs that Claude Code writes on the standard input of the coach's
// hooks: one JSON object each, read strictly. A member of another JSON type,
// a repeated member, or a text that is not exactly one JSON object makes the
// whole input invalid; members the hooks do not use are skipped, and a
// member that is missing or null counts as absent.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kf::hosts {

// What the SessionEnd hook reads.
struct ClaudeSessionEndInput {
  std::optional<std::string> transcript_path;
  std::optional<std::string> cwd;
  std::optional<std::string> session_id;
  // The same id under Claude Code's other spelling; session_id wins.
  std::optional<std::string> session_id_camel;
  friend bool operator==(const ClaudeSessionEndInput&, const ClaudeSessionEndInput&) = default;
};

// What the SessionStart hook reads.
struct ClaudeSessionStartInput {
  std::optional<std::string> cwd;
  // "compact" when the session restarts after a compaction.
  std::optional<std::string> source;
  friend bool operator==(const ClaudeSessionStartInput&, const ClaudeSessionStartInput&) = default;
};

// The input in `text`. Fails with the JSON reader's message (its line and
// column), or "invalid type: {found}, expected a JSON object" for another
// top-level value.
Result<ClaudeSessionEndInput> parse_claude_session_end_input(std::string_view text);
Result<ClaudeSessionStartInput> parse_claude_session_start_input(std::string_view text);

}  // namespace kf::hosts
