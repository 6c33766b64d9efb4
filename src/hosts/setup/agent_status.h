// `agent status` and `agent doctor`, the read-only checks of the agent
// integration (the recorded files, the hook groups as the host reads them,
// the programs the host will start, the trust steps left to the user), and
// the host probe that `agent install --host auto` shares: which hosts are
// available (an executable on the search path or a configuration folder
// under the root) and which one auto means.
// Thread-safety: no state; each run reads everything afresh and writes
// nothing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_value.h"
#include "hosts/agent_enums.h"
#include "hosts/agent_policy.h"
#include "hosts/setup/agent_report.h"
#include "hosts/setup/install_state.h"
#include "hosts/setup/program_lookup.h"
#include "platform/error.h"

namespace kf::hosts {

// One probed host.
struct HostDetection {
  AgentHost host = AgentHost::Codex;
  bool detected = false;
  std::optional<std::string> executable;
  bool project_config = false;
};

// codex, claude and gemini probed under `root`, in that order.
std::array<HostDetection, 3> probe_hosts(const std::string& root);

// The first detected of codex, claude, gemini; generic when none is.
AgentHost select_auto_host(const std::array<HostDetection, 3>& detections);

// What the user still has to do in the host before it runs what install
// put in place: Codex runs new or changed hooks only once they are trusted
// in /hooks (and a project's hooks only in a trusted project); Gemini CLI
// reads a project's .gemini/settings.json only in a trusted folder. `hooks`:
// whether hook groups are installed.
std::vector<std::string> host_trust_steps(AgentHost host, AgentScope scope, const std::string& root,
                                          bool hooks);

// The status command: its report in `out`; succeeds whatever health it
// finds.
Status run_agent_status(AgentHost host, AgentScope scope, AgentReport& out);

// The doctor command: its report in `out`; succeeds whatever it finds.
Status run_agent_doctor(AgentReport& out);

}  // namespace kf::hosts
