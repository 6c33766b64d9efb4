// The Claude Code session index and session folders: every audited session
// has a folder .kestrelfin/claude-code/{name} under its project root, and
// .kestrelfin/claude-code/index.json lists the sessions' summaries, newest
// first, at most 100, one per trace_id, each stamped with "indexed_at".
// The SessionEnd hook records into it; the SessionStart hook reads it.
// Thread-safety: one hook per process; the index is read and written whole
// without a lock, so two hooks ending at once may each drop the other's
// element.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "hosts/scope_root.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf::hosts {

// The most elements the index keeps.
inline constexpr std::size_t kClaudeSessionIndexLimit = 100;

// The labels under which the writes are confined to the project root.
inline constexpr std::string_view kClaudeSessionArtifactsLabel = "Claude Code session artifacts";
inline constexpr std::string_view kClaudeSessionIndexLabel = "Claude Code session index";

// The folder name of a session id: ASCII letters, digits, '-', '.' and '_'
// kept, every other character (a blank, a separator, anything outside ASCII)
// one '-'; "session" for "", "." and "..".
std::string sanitize_session_id(std::string_view id);

// {root}/.kestrelfin/claude-code/index.json
std::string claude_session_index_path(std::string_view root);
// {root}/.kestrelfin/claude-code/{sanitize_session_id(id)}
std::string claude_session_dir(std::string_view root, std::string_view session_id);

// Whether the index element `element` may stay beside `entry`: their
// "trace_id" members differ as JSON values (an element without one differs
// from an entry that has one).
bool trace_id_differs(const JsonValue& entry, const JsonValue& element);

// Records `summary` in the index of `root` (an existing folder): the
// elements of its trace_id removed, the summary stamped with "indexed_at"
// (the clock's UTC time, RFC 3339 with "+00:00") when it is an object, put
// at the front, the 101st element and beyond dropped. An index that is not a
// JSON array counts as empty. The index is read and written through `root`,
// never through a link; the write is atomic. Fails with the refusal, the
// reason text of the folder creation, the read or the write.
Status update_claude_session_index(const ScopeRoot& root, JsonValue summary,
                                   platform::Clock& clock = platform::system_clock());

}  // namespace kf::hosts
