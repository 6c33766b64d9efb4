/*
 * Runs a parsed trace through the shared audit under fixed settings and reduces the outcome to a
 * bare report. One entry point hashes the source bytes and hands over to the other, which takes
 * the digest ready made.
 */
#include "pipeline/audit_signed.h"

#include <string>
#include <utility>

#include "core/provenance/digest.h"
#include "pipeline/audit_trace.h"

namespace kf {

Result<TraceReport> audit_trace_signed(Trace trace, std::string_view bytes,
                                       std::string_view format_label,
                                       std::vector<std::string>& warnings) {
  return audit_digested_trace_signed(std::move(trace), sha256_hex(bytes), format_label, warnings);
}

Result<TraceReport> audit_digested_trace_signed(Trace trace, std::string source_sha256,
                                                std::string_view format_label,
                                                std::vector<std::string>& warnings) {
  // Also keeps the dereference of the report below valid: the default gate skips a trace under 2
  // steps and gives an outcome without one.
  if (trace.steps.size() < 2) {
    return fail("trace '" + trace.trace_id + "' has " + std::to_string(trace.steps.size()) +
                " step(s); at least 2 are required for audit");
  }
  // Built-in weights, threshold 70, 3.0 per million, no history.
  AuditSettings settings;
  settings.ingest_label = std::string(format_label);
  settings.sign = true;
  auto audited =
      audit_digested_trace(std::move(trace), std::move(source_sha256), std::move(settings));
  if (!audited) return fail(std::move(audited.error().error));
  // Appended, so warnings the caller already holds stay first.
  for (std::string& warning : audited->warnings) warnings.push_back(std::move(warning));
  return std::move(*audited->report);
}

}  // namespace kf
