// Recording one host lifecycle event: the hook context (policy and scope
// root), the event line appended to the run's "events.jsonl", the outcome of
// the event and the rewritten run manifest.
// Thread-safety: one call per hook process. Hook processes of one run are
// not coordinated: two events may share a sequence number, and each line
// is one O_APPEND write, so lines follow each other whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.h"
#include "hosts/agent_enums.h"
#include "hosts/agent_policy.h"
#include "hosts/capture/hook_input.h"
#include "hosts/hook_event.h"
#include "hosts/scope_root.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf::hosts {

// What governs a hook: the effective policy, the scope root (opened once
// for the event; every file of the run is reached through it) and the
// policy file's path when one was loaded.
struct HookContext {
  AgentPolicy policy;
  ScopeRoot root;
  std::optional<std::string> policy_path;
};

// The hook context from the working directory and KESTRELFIN_POLICY: the
// built-in default under the project root when no policy file exists, else
// the loaded file under its directory. Fails with "cannot determine current
// directory" or the error of the policy path or load.
Result<HookContext> prepare_hook_context();

// The number of non-blank lines of `text`: a line ends at a line feed (one
// carriage return before it dropped), a last line without one counts, and a
// line of Unicode white space only is blank.
std::uint64_t count_lines(std::string_view text);

// The "kestrelfin-event/v1" event line object of one event.
JsonValue build_lifecycle_event(AgentHost host, HookEvent event, const HookIdentifiers& ids,
                                const AgentPolicy& policy, std::string_view payload,
                                std::string_view timestamp, std::uint64_t sequence);

// Records one event under `context` from the hook input `raw` (the bytes the
// host wrote on standard input): resolves the identifiers (a trace id drawn
// for want of a trace context gives way to the one the run already holds,
// from its manifest or first event line), appends the event line, completes
// the event and rewrites the manifest. The event spool is read once, before
// the append; the manifest's event count adds the appended line to it. Fails
// at the first error; what was appended stays. The warning lines for
// standard error (complete_hook_event's) are appended to `warnings`, also
// when it fails.
Status run_agent_hook(AgentHost host, HookEvent event, const HookContext& context,
                      std::string_view raw, std::vector<std::string>& warnings,
                      platform::Clock& clock = platform::system_clock());

}  // namespace kf::hosts
