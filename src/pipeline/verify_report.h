// Verification of an audit report against the trace file it claims to
// describe. In this order, stopping at the first failure: the text is a
// report, it carries a run manifest, its signature (if any) is intact, the
// trace bytes hash to the manifest's trace digest, and, when the manifest's
// settings allow an exact reproduction, analysing the trace again with those
// settings gives the report's values.
// The re-score is a hermetic audit through the audit pipeline, with the
// manifest's weights, threshold and price.
// Thread-safety: single-threaded; the analysis runs on the caller's thread.
// Nothing is written anywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/metrics/similarity.h"
#include "core/model/trace.h"
#include "core/provenance/ed25519.h"
#include "core/provenance/verify_error.h"
#include "platform/error.h"

namespace kf {

// What became of the re-score.
struct RescoreStatus {
  // The trace was analysed again and every compared value matched.
  struct Reproduced {
    double recomputed_tas;
  };
  // The manifest's tool version is not the running tool's; not re-scored.
  struct ToolVersionDiffers {
    std::string tool_version;
  };
  // The manifest's similarity backend cannot be reproduced; not re-scored.
  struct BackendDiffers {
    std::string similarity_backend;
  };
  // The audit used history from the local store; not re-scored. The values
  // are the manifest's.
  struct UsedStoreBaselines {
    std::optional<double> historical_median_steps;
    std::optional<std::uint32_t> baseline_tokens;
    std::uint64_t n_historical_sequences;
  };

  // Value-initialised, so the members without initialisers start at zero.
  std::variant<Reproduced, ToolVersionDiffers, BackendDiffers, UsedStoreBaselines> value;
};

struct VerifiedReport {
  // True when the signature verified, false for an unsigned report.
  bool is_signed = false;
  // sha256_hex of the trace bytes (equal to the manifest's digest).
  std::string trace_sha256;
  RescoreStatus rescore;
};

// Runs the whole verification. Only reports of this program's version
// (kToolVersion) on bag-of-words similarity (kBowBackend) are re-scored; the
// re-score uses `similarity` when given (a stand-in that plays the part of
// bag-of-words), else bag-of-words itself. One leading byte-order mark of
// the report text is skipped. The pinned key goes to
// verify_report_signature. The trace is read with format detection; a parse
// error becomes the cause of "failed to parse trace for re-score".
std::expected<VerifiedReport, VerifyError> verify_report_against_trace(
    std::string_view report_text, std::string_view trace_bytes,
    const std::optional<Ed25519PublicKeyBytes>& pinned_key,
    std::optional<SimilarityFn> similarity = std::nullopt);

}  // namespace kf
