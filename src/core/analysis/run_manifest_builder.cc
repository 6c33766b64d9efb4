/*
 * Records the conditions of an analysis run, so that a result can be traced back to its input and
 * settings. The weights are serialised and hashed, the clock is read once, and the remaining
 * values are copied or moved in from the caller and the options.
 */
#include "core/analysis/run_manifest_builder.h"

#include <chrono>
#include <utility>

#include "core/analysis/analyzer.h"
#include "core/provenance/digest.h"
#include "core/text/format.h"

namespace kf {

// This text is the input of weights_sha256, so any change to how the weights are written, even key
// order or number format, changes the digest for equal weights.
std::string weights_digest_text(const Weights& weights) {
  std::string out;
  weights.write_json(out);
  return out;
}

Result<RunManifest> build_run_manifest(std::string trace_sha256, std::string_view tool_version,
                                       std::string similarity_backend,
                                       const AnalysisOptions& options, std::uint64_t min_steps,
                                       bool hermetic, std::optional<IngestQuality> ingest_quality,
                                       platform::Clock& clock) {
  // The compact writer cannot fail (non-finite weights become null), so
  // there is no error path to take here.
  const std::string weights_text = weights_digest_text(options.weights);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.utc_now());

  RunManifest m;
  m.trace_sha256 = std::move(trace_sha256);
  m.tool_version = std::string(tool_version);
  m.created_at = text::format_rfc3339_utc(now);
  m.similarity_backend = std::move(similarity_backend);
  m.weights = options.weights;
  // Hashes the text of the same weights stored above, so the digest and the recorded values belong
  // together.
  m.weights_sha256 = sha256_hex(weights_text);
  m.threshold = options.threshold;
  m.cost_per_million_tokens = options.cost_per_million_tokens;
  m.min_steps = min_steps;
  m.hermetic = hermetic;
  m.baseline_tokens = options.baseline_tokens;
  m.historical_median_steps = options.historical_median_steps;
  // Only the number of historical sequences is recorded, not their contents.
  m.n_historical_sequences = options.historical_sequences.size();
  m.ingest_quality = std::move(ingest_quality);
  return m;
}

// Supplies the system clock; pass a clock to the other overload to control created_at.
Result<RunManifest> build_run_manifest(std::string trace_sha256, std::string_view tool_version,
                                       std::string similarity_backend,
                                       const AnalysisOptions& options, std::uint64_t min_steps,
                                       bool hermetic, std::optional<IngestQuality> ingest_quality) {
  return build_run_manifest(std::move(trace_sha256), tool_version, std::move(similarity_backend),
                            options, min_steps, hermetic, std::move(ingest_quality),
                            platform::system_clock());
}

}  // namespace kf
