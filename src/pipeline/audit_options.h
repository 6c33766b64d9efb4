// What the single-trace audit, the batch audit and the hermetic signed audit
// share: the tool version they record, the minimum-steps floor, reading a
// trace or weights file as UTF-8 text, the weights lookup (--weights, then
// KESTRELFIN_WEIGHTS, then the built-in set), the check of the numeric
// options, and signing with KESTRELFIN_SIGNING_KEY.
// Thread-safety: reads the environment and the file system; call from the
// command's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/console.h"
#include "core/analysis/analyzer.h"
#include "core/model/report.h"
#include "core/model/weights.h"
#include "platform/error.h"

namespace kf::cli {

// The version every run manifest of this program records.
inline constexpr std::string_view kToolVersion = "1.1.0";

// The minimum step count an audit enforces: max(requested, 2).
std::uint64_t effective_min_steps(std::uint64_t requested);

// The whole file as text. Fails with the system's reason text, or with
// "stream did not contain valid UTF-8" for bytes that are not UTF-8; callers
// add the context that names the file.
Result<std::string> read_utf8_file(const std::string& path);

// The weights file to read: `flag` when given, else KESTRELFIN_WEIGHTS when
// set (whatever its value, an empty one included), else none.
std::optional<std::string> weights_path(const std::optional<std::string>& flag);

// Reads, parses and validates the weights file at `path`. Fails with
// "Cannot read weights file: {path}", "Invalid weights JSON: {path}" or
// "Invalid weights in {path}", each over its cause.
Result<Weights> load_weights_file(const std::string& path);

// The analysis options an audit runs with: the threshold (70 when not
// given), the price, and the weights of the weights file when one is named
// (see weights_path), with that file's path for the caller's notice. Fails
// as load_weights_file does.
struct AuditAnalysisOptions {
  AnalysisOptions analysis;
  std::optional<std::string> weights_file;
};
Result<AuditAnalysisOptions> audit_analysis_options(std::optional<double> threshold,
                                                    double cost_per_million,
                                                    const std::optional<std::string>& weights_flag);

// Refuses a threshold or price that is not a finite number: "--threshold
// must be a finite number", "--cost-per-million must be a finite number".
Status check_finite_options(std::optional<double> threshold, double cost_per_million);

// Signs `report` when KESTRELFIN_SIGNING_KEY is set to valid UTF-8. A key that
// does not decode, or a signing failure, prints "Warning: could not sign
// report ({message}); report will be unsigned" on standard error and leaves
// the report unchanged. Never fails.
void sign_with_env_key(TraceReport& report, Console& console);

}  // namespace kf::cli
