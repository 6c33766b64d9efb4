// The export command: audits one trace hermetically (no store, built-in
// weights, threshold 70, 3.0 USD per million tokens, bag-of-words similarity)
// and delivers the report, in this order, to standard output (--print), an
// evidence bundle (--bundle), an OTLP/HTTP collector as one span (--otel)
// and a webhook (--webhook). The first failure ends the command; targets
// done before it stay done. Before the trace is read, a --otel or --webhook
// text that is not an absolute http or https URL is refused ("Invalid --otel
// URL {url}" over the reason), so nothing is sent anywhere it was not meant
// to go. A trace below the minimum steps (5) is skipped as audit skips one:
// the notice on standard error (with --print -f json, the skip record on
// standard output), exit 0, and no target is written or sent, since verify
// refuses a bundle below its manifest's floor.
//
// A collector or webhook that answers with a status outside 2xx has refused
// the data, so the export fails ("HTTP {code} {reason}" as the cause) rather
// than tell a pipeline that the data arrived. URLs in messages go through
// platform::redact_url: user-info, query and fragment shown as "***", and for
// the webhook its path too, where Slack, Discord and Teams keep the secret.
// Thread-safety: runs on the command's thread; each POST has its own client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"
#include "core/json/json_value.h"
#include "core/model/report.h"
#include "core/model/trace.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace kf::cli {

// Time-outs of one export POST unless the caller gives others.
inline constexpr platform::HttpTimeouts kExportTimeouts{std::chrono::seconds(10),
                                                        std::chrono::seconds(30)};

// The span id: the TAS (negative and NaN as 0) truncated to an integer,
// times 100, saturating, as 16 lower-case hex digits.
std::string otlp_span_id(double tas);

// The trace id: the ASCII hex digits of `trace_id` in order (case kept), at
// most 32, padded on the left with '0' to 32.
std::string otlp_trace_id(std::string_view trace_id);

// The OTLP/HTTP JSON request body of one span for `report` and `trace`.
JsonValue otlp_export_body(const TraceReport& report, const Trace& trace);

// The webhook payload of `report`.
JsonValue webhook_payload(const TraceReport& report);

// POSTs `body` as JSON to `url`, following no redirect. Fails with the HTTP
// client's message, or with "HTTP {code} {reason}" for a status outside
// 200..299.
Status post_json(const std::string& url, const std::string& body,
                 const platform::HttpTimeouts& timeouts = kExportTimeouts);

// Sends the span of `report` to the collector at `endpoint`. Fails with
// "OTEL export to {url} failed" (the full, redacted URL) over the cause.
Status run_export(const TraceReport& report, const Trace& trace, std::string_view endpoint,
                  const platform::HttpTimeouts& timeouts = kExportTimeouts);

// The whole command.
CommandOutcome run_export_command(const CliCommand::Export& command, Console& console,
                                  const platform::HttpTimeouts& timeouts = kExportTimeouts);

}  // namespace kf::cli
