// The run manifest "manifest.json" (schema "kestrelfin-run/v1"): the summary
// of a run so far, rewritten by every recorded event from the previous
// manifest and the event's outcome. A completed run stays completed; later
// events keep its capture figures and list their issues apart.
// Thread-safety: one call per hook process; the manifest written last wins.
#pragma once

#include <optional>
#include <string>

#include "core/json/json_value.h"
#include "hosts/agent_enums.h"
#include "hosts/agent_policy.h"
#include "hosts/capture/hook_completion.h"
#include "hosts/hook_event.h"
#include "hosts/scope_root.h"
#include "platform/error.h"

namespace kf::hosts {

// The inputs of one manifest rewrite (borrowed for the call).
struct ManifestUpdate {
  AgentHost host;
  HookEvent event;
  // The event line just appended (its identifier members are copied).
  const JsonValue& event_line;
  const std::string& timestamp;
  std::uint64_t event_count;
  const HookOutcome& outcome;
  const AgentPolicy& policy;
  // Absent for the built-in default policy.
  const std::optional<std::string>& policy_path;
};

// The new manifest from the previous one (`previous`: the parsed old file,
// none when missing or not JSON) and the update; `files` lists what the run
// directory holds.
JsonValue build_agent_run_manifest(const std::optional<JsonValue>& previous,
                                   const ManifestUpdate& update, const JsonValue& files);

// The trace id that "manifest.json" of `run_dir` records (32 hex digits);
// none when the manifest is missing, cannot be read, is not JSON or holds
// no such id.
std::optional<std::string> read_manifest_trace_id(const ScopeRoot& root,
                                                  const std::string& run_dir);

// Reads "manifest.json" of `run_dir` (label "run manifest"), builds the new
// manifest and writes it atomically. Fails with the read error (anything but
// a missing file) or the write error; the previous manifest then stays.
Status update_agent_run_manifest(const ScopeRoot& root, const std::string& run_dir,
                                 const ManifestUpdate& update);

}  // namespace kf::hosts
