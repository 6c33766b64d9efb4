// The one road from a trace's text to its audited report, shared by every
// command and route that audits: hash, parse, the minimum-steps gate, the
// weights file, the agent's history from the store, similarity and analysis,
// anomalies, ingest quality, the run manifest and the signature. What differs
// between callers (which of these run, the texts of their warnings) is a
// setting; the caller prints the warnings, writes the output and saves.
// Thread-safety: runs on the caller's thread; blocks on the store and, for
// the enhanced similarity, on the embedding provider.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analyzer.h"
#include "core/metrics/similarity.h"
#include "core/model/report.h"
#include "core/model/trace.h"
#include "ingest/parse_trace.h"
#include "platform/error.h"
#include "store/trace_store.h"

namespace kf {

// Where the audit's history comes from.
enum class AuditHistory : std::uint8_t {
  // None: no store is opened or read.
  Hermetic,
  // The commands' default store, opened once the trace passed the gate; it
  // is handed back with the outcome so the caller can save into it.
  DefaultStore,
  // The store the caller passes in `AuditSettings::store`.
  GivenStore,
};

// What a trace below the minimum step count does to the audit.
enum class MinStepsGate : std::uint8_t {
  // The audit stops with an outcome that has no report (the caller skips).
  Skip,
  // No gate: every trace is analysed.
  None,
};

struct AuditSettings {
  TraceFormat format = TraceFormat::Auto;
  // The step floor the gate applies and the manifest records.
  std::uint64_t min_steps = 2;
  MinStepsGate gate = MinStepsGate::Skip;
  // Weights, threshold and price. A weights file named here is read after
  // the gate and replaces `analysis.weights`, with a notice among the
  // warnings.
  AnalysisOptions analysis;
  std::optional<std::string> weights_file;
  AuditHistory history = AuditHistory::Hermetic;
  const TraceStore* store = nullptr;
  // Whether the agent's median token total becomes the analysis's baseline
  // tokens (the commands); the service's audit route leaves it unset.
  bool history_baseline_tokens = true;
  // Embedding similarity (with its fallbacks to bag-of-words) in place of
  // bag-of-words.
  bool enhanced = false;
  // A similarity of the caller's with its backend text, for both of the
  // above (tests and re-scores with a stand-in).
  std::optional<SimilarityFn> similarity;
  std::string similarity_backend;
  // The run manifest: built unless off; the ingest-quality record is taken
  // under `ingest_label` when one is given, else from the trace alone.
  bool record_manifest = true;
  std::optional<std::string> ingest_label;
  // Adds the degraded-ingest warning when the ingest quality is degraded.
  bool warn_degraded = false;
  // Signs with KESTRELFIN_SIGNING_KEY when set; a key that cannot sign adds
  // "Warning: could not sign report ({message}); {unsigned_consequence}".
  bool sign = false;
  std::string unsigned_consequence = "report will be unsigned";
};

struct AuditFailure {
  Error error;
  // The warnings that arose before the failure, to be printed before it.
  std::vector<std::string> warnings;
};

struct AuditOutcome {
  Trace trace;
  // None when the trace is below the minimum step count (MinStepsGate::Skip).
  std::optional<TraceReport> report;
  // The default store the audit opened (AuditHistory::DefaultStore).
  std::optional<TraceStore> store;
  // Notices and warnings for standard error, in the order they arose.
  std::vector<std::string> warnings;
};

using AuditResult = std::expected<AuditOutcome, AuditFailure>;

// A trace file's text read for the audit: the trace, the SHA-256 hex digest
// of the text (empty unless the manifest is recorded) and the reader's
// warnings (parse_trace_with_warnings).
struct ParsedAuditTrace {
  Trace trace;
  std::string sha256;
  std::vector<std::string> warnings;
};

// Hashes (when the manifest is recorded) and parses the trace file text
// `text` (taken over: it is released once hashed and parsed). Fails with the
// reader's error, the caller adding the context that names the file; a
// failure of the audit itself comes from audit_trace, so callers tell a
// file that is no trace from a failed audit by the call that failed.
Result<ParsedAuditTrace> parse_audit_trace(std::string text, const AuditSettings& settings);

// Audits the trace parse_audit_trace gave; its reader's warnings lead the
// outcome's or the failure's warnings.
AuditResult audit_trace(ParsedAuditTrace parsed, AuditSettings settings);

// The same for a trace already parsed from the bytes `source`.
AuditResult audit_parsed_trace(Trace trace, std::string_view source, AuditSettings settings);

// The same for a trace whose source bytes' SHA-256 hex digest the caller
// took as it wrote them (sha256_hex of those bytes), so that they need not be
// held whole; used only when the manifest is recorded.
AuditResult audit_digested_trace(Trace trace, std::string source_sha256, AuditSettings settings);

}  // namespace kf
