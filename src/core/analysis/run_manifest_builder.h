// Run-manifest assembly: the record of how a report was produced (trace
// digest, tool version, time, similarity backend, weights and their digest,
// threshold, price, minimum steps, history baselines, ingest quality), so the
// report can later be verified and scored again with the same settings. The
// signature fields stay absent; signing fills them afterwards.
// Thread-safety: pure apart from reading the given clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/ingest_quality.h"
#include "core/model/manifest.h"
#include "core/model/weights.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf {

struct AnalysisOptions;

// The exact text the weights digest covers: the compact JSON of `weights`
// (fourteen keys in field order, a whole number keeps its ".0").
std::string weights_digest_text(const Weights& weights);

// Assembles the manifest of one analysis run with `options`: the caller's
// digest, version, backend label, minimum steps, hermetic flag and ingest
// quality; a copy of the options' weights with the SHA-256 of their compact
// text; threshold, price and history values from the options; created_at the
// clock's UTC time in RFC 3339 with "+00:00". Signature fields stay absent.
// Fails only when the weights cannot be serialised (the writer never fails in
// practice); the moved-in values are then released.
Result<RunManifest> build_run_manifest(std::string trace_sha256, std::string_view tool_version,
                                       std::string similarity_backend,
                                       const AnalysisOptions& options, std::uint64_t min_steps,
                                       bool hermetic, std::optional<IngestQuality> ingest_quality,
                                       platform::Clock& clock);

// The same with the machine's clock.
Result<RunManifest> build_run_manifest(std::string trace_sha256, std::string_view tool_version,
                                       std::string similarity_backend,
                                       const AnalysisOptions& options, std::uint64_t min_steps,
                                       bool hermetic, std::optional<IngestQuality> ingest_quality);

}  // namespace kf
