// `agent uninstall`: removes, for one host or every host of a scope, what
// the install state shows to be the installer's: every hook group that runs
// `kestrelfin agent hook` for the host (edited or not, with a warning for
// an edited one) and the event arrays and "hooks" this leaves empty, MCP
// entries whose fingerprints match, owned files whose digests match, and
// the files and folders install created once they hold nothing else. Every
// host file is read as its host reads it before anything is written; one
// that cannot be read stops the uninstall with nothing changed. Each file it
// rewrites gets one backup. Then the selected records leave the state, and
// the state file goes with the last one.
// Thread-safety: one uninstall per process; no lock guards the files.
#pragma once

#include <string>

#include "hosts/agent_enums.h"
#include "hosts/setup/agent_report.h"
#include "platform/error.h"

namespace kf::hosts {

// The uninstall command; its one report in `report`.
Status uninstall_agent_integration(AgentHost host, AgentScope scope, bool dry_run,
                                   AgentReport& report);

}  // namespace kf::hosts
