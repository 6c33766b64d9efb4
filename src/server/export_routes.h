// The export routes of the REST API: POST /api/export/otel sends one stored,
// audited trace to an OpenTelemetry collector as OTLP/HTTP JSON spans (one
// root span for the audit, one per step), POST /api/export/webhook posts a
// summary of it to a webhook.
//
// Both check the destination first (export_guard.h), before the store is
// read; then a missing row is 404 "Trace '{id}' not found" and a row
// without a report 400 "Trace has no report — audit it first". An attempted
// delivery always answers 200 with an ExportResult whose success says
// whether the receiver answered 2xx; its body is never read and nothing is
// retried or stored. Resolution and the POST run on the blocking pool.
// Thread-safety: handlers share only the AppState handles.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/model/report.h"
#include "core/model/trace.h"
#include "server/api_error.h"
#include "server/app_state.h"
#include "server/route.h"

namespace kf::server {

struct ExportOtelRequest {
  std::string trace_id;
  // The collector's base URL, without the signal path.
  std::string endpoint;
};

struct ExportWebhookRequest {
  std::string trace_id;
  // Posted to as normalised, no path added.
  std::string webhook_url;
};

// The reply of both export routes.
struct ExportResult {
  std::string trace_id;
  std::string destination;
  bool success = false;
  std::string message;
};

// The OTLP trace id of a stored trace: the first 32 digits of the SHA-256
// hex of its trace_id, so that one id always gives the same value and
// different ids different ones.
std::string otel_export_trace_id(std::string_view trace_id);

// The whole OTLP/HTTP JSON export request: the kestrelfin resource and
// scope, the root span of the audit (span id 0, the report's headline
// numbers, a non-finite TAS as null) and the step spans.
JsonValue otel_export_body(const Trace& trace, const TraceReport& report);

// The webhook's summary object: trace_id, agent_name, framework,
// total_steps, total_tokens, tas_score, the upper-case grade, tokens_saved,
// cost_saved_per_run_usd (non-finite numbers as null), summary, the number
// of anomalies and "source":"kestrelfin".
JsonValue webhook_summary(const Trace& trace, const TraceReport& report);

// POST /api/export/otel and POST /api/export/webhook.
boost::asio::awaitable<Response> export_otel_handler(RouteContext ctx);
boost::asio::awaitable<Response> export_webhook_handler(RouteContext ctx);

}  // namespace kf::server

namespace kf::json {

KF_JSON_RECORD(server::ExportOtelRequest, KF_REQUIRED(trace_id), KF_REQUIRED(endpoint));

KF_JSON_RECORD(server::ExportWebhookRequest, KF_REQUIRED(trace_id), KF_REQUIRED(webhook_url));

KF_JSON_RECORD(server::ExportResult, KF_REQUIRED(trace_id), KF_REQUIRED(destination),
               KF_REQUIRED(success), KF_REQUIRED(message));

}  // namespace kf::json
