// The hermetic signed audit of an already parsed trace, as `import --audit`
// and the Claude Code session-end hook run it: built-in weights, threshold
// 70, 3.0 USD per million tokens, no history, bag-of-words similarity, an
// ingest-quality record under the caller's format label, a manifest that
// records exactly these settings (so `verify` can score the trace again),
// and a signature when KESTRELFIN_SIGNING_KEY is set.
// Thread-safety: runs on the caller's thread; reads one environment variable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/model/report.h"
#include "core/model/trace.h"
#include "platform/error.h"

namespace kf {

// Audits `trace` (taken over), whose source bytes `bytes` are hashed into
// the manifest. Fails with "trace '{id}' has {n} step(s); at least 2 are
// required for audit" for a trace of fewer than 2 steps, or with the error of
// the analysis or the manifest. A key that cannot sign appends the signing
// warning to `warnings` (for the caller to print) and the report is returned
// unsigned.
Result<TraceReport> audit_trace_signed(Trace trace, std::string_view bytes,
                                       std::string_view format_label,
                                       std::vector<std::string>& warnings);

// The same with the SHA-256 hex digest of the source bytes in their place,
// for a caller that hashed them as it wrote them.
Result<TraceReport> audit_digested_trace_signed(Trace trace, std::string source_sha256,
                                                std::string_view format_label,
                                                std::vector<std::string>& warnings);

}  // namespace kf
