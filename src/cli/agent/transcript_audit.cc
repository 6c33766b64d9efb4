#include "cli/agent/transcript_audit.h"

namespace kf::cli {

Result<TranscriptAuditOutcome> audit_host_transcript(AgentHost, const std::string&,
                                                     const std::string&, const HookIdentifiers&,
                                                     const AgentPolicy&, const std::string&) {
  return fail("host transcript capture is not available in this build");
}

}  // namespace kf::cli
