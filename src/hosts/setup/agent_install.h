// `agent install`: puts the project policy file, the host's skill file, its
// hook groups and its MCP registration in place under a scope root, in that
// order and all confined to the root, and records what it wrote, with
// digests, and the files and folders it created, in the install state file,
// which it writes last and only when it changes. The host's files are read
// as the host reads them and edited in memory before anything is written: a
// file the host cannot read, or that cannot take our entries, is refused
// with an error naming it and what to add by hand, and nothing changes.
// Each host file is written once, after one backup, as a text edit that
// keeps every member of the user's. The hooks run this program by its bare
// name when that name finds it on PATH, else by its absolute path. The
// report's warnings say what will not work yet: a missing `kestrelfin-mcp`
// and the trust steps the host asks for. A dry run reports the same
// actions, warnings and record and creates, backs up and writes nothing.
// Thread-safety: one install per process; no lock guards the files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/agent_enums.h"
#include "hosts/setup/agent_report.h"
#include "hosts/setup/install_state.h"
#include "platform/error.h"

namespace kf::hosts {

inline constexpr std::string_view kScopePolicyLabel = "scope policy";

// The install command; its one report in `report`.
Status install_agent_integration(AgentHost requested_host, AgentScope scope,
                                 AgentMode requested_mode, bool dry_run, AgentReport& report);

}  // namespace kf::hosts
