// The audit and import routes of the REST API.
//
// POST /api/audit audits one posted trace through the audit pipeline with
// the built-in settings: the trace value is read from the body as its
// compact JSON text with sorted keys (no value tree is built), that text is
// parsed with format detection and hashed, bounded to 50000 steps and
// analysed with a fresh bag-of-words similarity, against the agent's stored
// history unless the request is hermetic. A non-hermetic audit is then
// saved, matched against the knowledge base and, at a TAS of 85 or more,
// captured into it; every audit is announced as a trace_analysed event.
//
// POST /api/import converts a trace text of a named format and reports its
// ingest quality; on request it also audits it hermetically. It reads and
// writes nothing in the store and sends no event.
//
// The analyses run on the AppState's blocking pool; the store is awaited. At
// most as many of the two routes' requests as the state's audit slots are
// handled at once, from the body's parse to the reply; the others wait.
// Thread-safety: handlers share only the AppState handles.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_text.h"
#include "core/model/anomaly.h"
#include "core/model/fix.h"
#include "core/model/ingest_quality.h"
#include "core/model/manifest.h"
#include "core/model/report.h"
#include "core/model/trace.h"
#include "ingest/trace_format.h"
#include "server/api_error.h"
#include "server/app_state.h"
#include "server/route.h"
#include "store/kb_entry.h"

namespace kf::server {

// The most steps a trace audited by the service may have.
inline constexpr std::size_t kMaxAuditSteps = 50000;
// The TAS from which an audit is captured into the knowledge base.
inline constexpr double kKbCaptureTas = 85.0;

struct AuditRequest {
  JsonText trace;
  // No store reads or writes, no history, no knowledge-base work.
  bool hermetic = false;
};

struct AuditResponse {
  std::string trace_id;
  std::string agent_name;
  std::string framework;
  std::uint64_t total_steps = 0;
  std::uint32_t total_tokens = 0;
  double tas_score = 0.0;
  // "EXCELLENT", "GOOD", "FAIR" or "POOR".
  std::string grade;
  std::uint32_t tokens_saved = 0;
  std::string report_markdown;
  bool captured_to_kb = false;
  std::optional<KbMatch> kb_match;
  std::vector<Anomaly> anomalies;
  double avs = 0.0;
  std::vector<Fix> fixes;
  std::optional<RunManifest> manifest;
};

struct ImportRequest {
  std::string data;
  std::string format = "auto";
  bool audit = false;
};

struct ImportResponse {
  Trace trace;
  IngestQuality ingest_quality;
  // Absent, key and all, without an audit.
  std::optional<TraceReport> report;
};

// What the store side of a non-hermetic audit gave.
struct KbOutcome {
  std::optional<KbMatch> match;
  bool captured = false;
};

// The store side of a non-hermetic audit, in order: saves the trace with its
// report (500 "save_trace" on failure), matches it against the knowledge
// base as it was (a failed read gives no match) and, when the TAS is 85.0 or
// more, captures a new entry (500 "save_kb_entry" on failure).
boost::asio::awaitable<std::expected<KbOutcome, ApiError>> save_and_match_audit(
    const AppState& state, const Trace& trace, const TraceReport& report);

// POST /api/audit and POST /api/import.
boost::asio::awaitable<Response> audit_handler(RouteContext ctx);
boost::asio::awaitable<Response> import_handler(RouteContext ctx);

}  // namespace kf::server

namespace kf::json {

KF_JSON_RECORD(server::AuditRequest, KF_REQUIRED(trace), KF_DEFAULTED(hermetic));

KF_JSON_RECORD(server::AuditResponse, KF_REQUIRED(trace_id), KF_REQUIRED(agent_name),
               KF_REQUIRED(framework), KF_REQUIRED(total_steps), KF_REQUIRED(total_tokens),
               KF_REQUIRED(tas_score), KF_REQUIRED(grade), KF_REQUIRED(tokens_saved),
               KF_REQUIRED(report_markdown), KF_REQUIRED(captured_to_kb), KF_OPTIONAL(kb_match),
               KF_REQUIRED(anomalies), KF_REQUIRED(avs), KF_REQUIRED(fixes), KF_OPTIONAL(manifest));

KF_JSON_RECORD(server::ImportRequest, KF_REQUIRED(data), KF_DEFAULTED(format), KF_DEFAULTED(audit));

KF_JSON_RECORD(server::ImportResponse, KF_REQUIRED(trace), KF_REQUIRED(ingest_quality),
               KF_OPTIONAL(report, Omit::WhenAbsent));

}  // namespace kf::json
