// The audit of a host transcript at the end of a captured run: the
// transcript normalised into a trace, audited with the built-in settings and
// written as the run's artifacts. This build has no transcript capture yet:
// every audit fails, and the hook marks the run "audit_error".
// Thread-safety: one call per hook process.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cli/agent/agent_enums.h"
#include "cli/agent/agent_policy.h"
#include "cli/agent/hook_input.h"
#include "platform/error.h"

namespace kf::cli {

// The figures of a successful audit; all five artifacts were written.
struct TranscriptAudit {
  std::vector<std::string> warnings;
  std::string audit_trace_sha256;
  std::string persisted_trace_sha256;
  // "complete" or "degraded".
  std::string capture_quality;
  std::uint64_t step_count = 0;
  double token_coverage = 0.0;
  std::uint32_t total_tokens = 0;
  bool replayable = false;
};

// The normalised transcript has fewer steps than the policy's minimum;
// nothing was written.
struct BelowMinSteps {};

using TranscriptAuditOutcome = std::variant<TranscriptAudit, BelowMinSteps>;

// Audits the transcript at `transcript_path` into `run_dir`. An error whose
// chained text holds "transcript_read_error" or
// "unsupported_transcript_format" names those failures.
Result<TranscriptAuditOutcome> audit_host_transcript(AgentHost host,
                                                     const std::string& transcript_path,
                                                     const std::string& run_dir,
                                                     const HookIdentifiers& ids,
                                                     const AgentPolicy& policy,
                                                     const std::string& root);

}  // namespace kf::cli
