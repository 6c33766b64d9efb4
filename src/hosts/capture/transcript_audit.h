// The audit of a host transcript at the end of a captured run: the
// transcript read under strict limits (absolute, no link, a regular file of
// at most 64 MiB, UTF-8), normalised into a trace, gated by the policy's
// minimum step count, audited through the one pipeline with the built-in
// hermetic settings (no history, bag-of-words, threshold 70, cost 3.0), and
// written as the run's artifacts in this order: "trace.json", "report.json",
// "findings.json", "validation.json" and "run-receipt.json". Unless the
// policy persists raw content, trace, report and findings are redacted. The
// receipt binds the artifacts by their digests and is signed when
// KESTRELFIN_SIGNING_KEY holds a valid seed.
// Thread-safety: one call per hook process.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "hosts/agent_enums.h"
#include "hosts/agent_policy.h"
#include "hosts/capture/hook_input.h"
#include "hosts/host_transcript.h"
#include "hosts/scope_root.h"
#include "platform/error.h"

namespace kf::hosts {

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

// The largest transcript that is read, in bytes.
inline constexpr std::uint64_t kTranscriptByteLimit = 67108864;

// The text of the transcript file at `path` (the limits above). Fails with
// "transcript path must be absolute", "refusing to read symlinked host
// transcript at {}", "cannot inspect transcript {}", "transcript is not a
// regular file: {}", "transcript exceeds 67108864 byte limit", "cannot open
// transcript {}" (the open or the read failed) or "transcript is not valid
// UTF-8: {}" (the system's reason as cause where there is one).
Result<std::string> read_host_transcript(const std::string& path);

// Audits the transcript normalised from the file (read_host_transcript,
// normalize_host_transcript) into `run_dir`. A failure is returned as it is,
// the artifacts written before it left in place. A signing key that cannot
// sign appends "KestrelFin run receipt signing warning: ..." to `warnings`
// (lines for standard error) and leaves the receipt unsigned.
Result<TranscriptAuditOutcome> audit_host_transcript(
    NormalizedTranscript transcript, const std::string& run_dir, const HookIdentifiers& ids,
    const AgentPolicy& policy, const ScopeRoot& root, std::vector<std::string>& warnings);

}  // namespace kf::hosts
