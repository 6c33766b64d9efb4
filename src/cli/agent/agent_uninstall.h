// `agent uninstall`: removes, for one host or every host of a scope, only
// what the install state proves to be the installer's and unchanged (hook
// groups and MCP entries whose fingerprints match, owned files whose digests
// match), leaves everything else in place with a warning, then drops the
// selected records from the state, removing the file with the last one.
// Thread-safety: one uninstall per process; no lock guards the files.
#pragma once

#include <string>

#include "cli/agent/agent_enums.h"
#include "cli/cli_command.h"
#include "cli/console.h"
#include "platform/error.h"

namespace kf::cli {

// Removes `dir` when it exists and is empty; every failure is ignored.
void remove_dir_if_empty(const std::string& dir);

// The uninstall command; prints its one report.
Status uninstall_agent_integration(AgentHost host, AgentScope scope, bool dry_run,
                                   TextJson format, Console& console);

}  // namespace kf::cli
