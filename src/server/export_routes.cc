/*
 * Sends one stored trace and its report to a URL taken from the request, either as an OTLP span
 * request or as a flat summary. Both routes take the same path: checked_export_source vets the URL
 * and loads the row, a builder turns trace and report into JSON, deliver_export posts it, and
 * delivery_result words the outcome. The ExportTarget from the guard travels with the row to the
 * POST, so the client is pinned to the very addresses that were checked. Trouble up to the
 * building of the client travels as an ApiError; from the POST on it becomes a message in the
 * ExportResult.
 */
#include "server/export_routes.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "core/analysis/tas.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/version.h"
#include "pipeline/otlp_export_json.h"
#include "server/export_guard.h"
#include "server/json_body.h"
#include "server/runtime.h"
#include "store/store_awaitable.h"

namespace kf::server {

// The checked destination and the stored, audited row of one export.
// Outside the anonymous namespace, as are the blocking jobs: coroutine
// frames hold them.
struct ExportSource {
  ExportTarget target;
  Trace trace;
  TraceReport report;
};

using ExportSourceOrError = std::expected<ExportSource, ApiError>;
using ExportReplyOrError = std::expected<Result<platform::HttpReply>, ApiError>;

// Owns its URL, since it runs on a pool thread apart from the coroutine that made it. The call
// names no resolver, so the system one is used, and that lookup can block.
struct ExportGuardJob {
  std::string url;
  std::expected<ExportTarget, ApiError> operator()() const { return check_export_url(url); }
};

// Holds client and body by value, so nothing it needs depends on the waiting coroutine. post takes
// its string by value and this operator is const, so a call sends a copy of body.
struct ExportPostJob {
  ExportClient client;
  std::string body;
  Result<platform::HttpReply> operator()() const { return client.post(body); }
};

namespace {

// The spans carry synthetic times: the step at position i fills second i to i + 1 counted from
// zero, which shows order and not duration.
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr int kOtlpSpanKindInternal = 1;
constexpr int kOtlpStatusOk = 1;
constexpr int kOtlpStatusError = 2;

JsonValue string_attribute(std::string_view key, std::string_view text) {
  return otlp_attribute(key, "stringValue", JsonValue(std::string(text)));
}

JsonValue int_attribute(std::string_view key, std::uint64_t v) {
  return otlp_attribute(key, "intValue", JsonValue(v));
}

// Pads with zeros to the 16 digits of an 8-byte span id: 10 becomes 000000000000000a.
std::string otlp_span_hex(std::uint64_t v) { return fmt::format("{:016x}", v); }

JsonValue otlp_status(int code) {
  JsonValue out = JsonValue::object();
  out["code"] = code;
  return out;
}

JsonValue otel_root_span(const Trace& trace, const TraceReport& report) {
  JsonValue span = JsonValue::object();
  span["traceId"] = otel_export_trace_id(trace.trace_id);
  span["spanId"] = otlp_span_hex(0);
  span["name"] = "kestrelfin.audit/" + trace.trace_id;
  span["kind"] = kOtlpSpanKindInternal;
  span["startTimeUnixNano"] = std::uint64_t{0};
  // Ends with the last step: three steps give 3,000,000,000 ns, the end of the step at position 2.
  // A trace without steps gives a root of zero length.
  span["endTimeUnixNano"] = static_cast<std::uint64_t>(trace.steps.size()) * kNanosPerSecond;
  JsonValue attributes = JsonValue::array();
  attributes.push_back(string_attribute("kestrelfin.trace_id", trace.trace_id));
  attributes.push_back(string_attribute("kestrelfin.agent_name", trace.agent_name));
  attributes.push_back(string_attribute("kestrelfin.framework", trace.framework));
  attributes.push_back(
      otlp_attribute("kestrelfin.tas_score", "doubleValue", finite_or_null(report.score.score)));
  attributes.push_back(string_attribute("kestrelfin.grade", display(report.score.grade)));
  attributes.push_back(int_attribute("kestrelfin.total_tokens", report.total_tokens));
  attributes.push_back(int_attribute("kestrelfin.tokens_saved", report.savings.tokens_saved));
  span["attributes"] = std::move(attributes);
  span["status"] = otlp_status(kOtlpStatusOk);
  return span;
}

JsonValue kestrelfin_scope() {
  JsonValue scope = JsonValue::object();
  scope["name"] = "kestrelfin";
  scope["version"] = std::string(kToolVersion);
  return scope;
}

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

// What the result of a delivery says: the client's failure after `failed`,
// `delivered` for a 2xx reply, else the reply's status after `refused`.
struct DeliveryTexts {
  // A view, as is refused, because both callers pass literals; delivered is a string since the
  // collector's text is formatted with a span count.
  std::string_view failed;
  std::string delivered;
  std::string_view refused;
};

ExportResult delivery_result(ExportResult out, const Result<platform::HttpReply>& reply,
                             DeliveryTexts texts) {
  // out arrives with success false and only the 2xx branch sets it. A 204 therefore succeeds,
  // while a 302 lands in the last branch, because the client follows no redirect.
  if (!reply) {
    out.message = std::string(texts.failed) + reply.error().message();
  } else if (is_2xx(reply->status)) {
    out.success = true;
    out.message = std::move(texts.delivered);
  } else {
    out.message = std::string(texts.refused) + std::to_string(reply->status);
  }
  return out;
}

// The guard, then the store: a refused URL never reaches the store.
boost::asio::awaitable<ExportSourceOrError> checked_export_source(const AppState& state,
                                                                  std::string url,
                                                                  const std::string& trace_id) {
  // The URL is moved into the job, but state and trace_id stay references across the waits below,
  // so the caller has to keep both alive until this coroutine ends; the two routes await it at
  // once from the frame that holds the request.
  ExportGuardJob guard{std::move(url)};
  std::expected<ExportTarget, ApiError> target =
      co_await run_blocking(state.blocking, std::move(guard));
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto row = co_await async_wait(state.store.get_trace(trace_id));
  // Three outcomes are told apart in this order: the read failed, it worked but found no row, or
  // the row has no report. Each check makes the next dereference valid.
  if (!row) co_return std::unexpected(ApiError::from_store_read(row.error()));
  if (!*row) co_return std::unexpected(ApiError{"Trace '" + trace_id + "' not found", 404});
  StoredTrace& stored = **row;
  if (!stored.report) {
    co_return std::unexpected(ApiError{"Trace has no report — audit it first", 400});
  }
  co_return ExportSource{std::move(*target), std::move(stored.trace), std::move(*stored.report)};
}

// One POST of `body` through the target's pinned client.
boost::asio::awaitable<ExportReplyOrError> deliver_export(const AppState& state,
                                                          const ExportTarget& target,
                                                          std::string body) {
  auto client = build_export_client(target);
  // This error means nothing was sent, so it goes in the outer layer. A failed POST comes back as
  // a value in the inner Result, which lets the routes answer it as a delivery that did not
  // succeed.
  if (!client) co_return std::unexpected(std::move(client.error()));
  ExportPostJob job{std::move(*client), std::move(body)};
  Result<platform::HttpReply> reply = co_await run_blocking(state.blocking, std::move(job));
  co_return reply;
}

}  // namespace

std::string otel_export_trace_id(std::string_view trace_id) {
  // A stored id is free text, whereas an OTLP trace id has 16 bytes, written as 32 hex digits;
  // cutting the 64 digits of the hash gives that shape whatever the id's length.
  return sha256_hex(trace_id).substr(0, 32);
}

namespace {

// The span of one step, under an OTLP trace id that the caller computes once
// for all the trace's spans.
JsonValue otlp_step_span(const Trace& trace, const std::string& otlp_trace_id, std::size_t position,
                         const TraceStep& step) {
  const auto i = static_cast<std::uint64_t>(position);
  JsonValue span = JsonValue::object();
  span["traceId"] = otlp_trace_id;
  span["spanId"] = otlp_span_hex(i + 1);
  // The steps form a chain: position 2 gets id 3 and parent 2, which is the id of position 1.
  span["parentSpanId"] = i == 0 ? JsonValue(nullptr) : JsonValue(otlp_span_hex(i));
  span["name"] = step.tool_name ? *step.tool_name : std::string(as_str(step.step_type));
  span["kind"] = kOtlpSpanKindInternal;
  span["startTimeUnixNano"] = i * kNanosPerSecond;
  span["endTimeUnixNano"] = (i + 1) * kNanosPerSecond;
  // A step that records no tool outcome counts as a success. The attribute and the status both
  // read this one value, so they cannot disagree.
  const bool succeeded = step.tool_success.value_or(true);
  JsonValue attributes = JsonValue::array();
  attributes.push_back(int_attribute("kestrelfin.step_id", step.id));
  attributes.push_back(string_attribute("kestrelfin.step_type", as_str(step.step_type)));
  attributes.push_back(int_attribute("kestrelfin.tokens", step.tokens));
  attributes.push_back(
      otlp_attribute("kestrelfin.tool_success", "boolValue", JsonValue(succeeded)));
  attributes.push_back(string_attribute("kestrelfin.agent_name", trace.agent_name));
  attributes.push_back(string_attribute("kestrelfin.framework", trace.framework));
  span["attributes"] = std::move(attributes);
  span["status"] = otlp_status(succeeded ? kOtlpStatusOk : kOtlpStatusError);
  return span;
}

// One span per step, in step order; the span of the step at position i
// (from 0): span id i + 1 and parent i (none for the first) as 16 hex
// digits, the tool name or else the type as its name, one second of
// synthetic time, the step's attributes, and status 2 for a failed tool
// call, else 1.
std::vector<JsonValue> collect_otlp_spans(const Trace& trace) {
  const std::string otlp_trace_id = otel_export_trace_id(trace.trace_id);
  std::vector<JsonValue> spans;
  spans.reserve(trace.steps.size());
  for (std::size_t i = 0; i < trace.steps.size(); ++i) {
    spans.push_back(otlp_step_span(trace, otlp_trace_id, i, trace.steps[i]));
  }
  return spans;
}

}  // namespace

JsonValue otel_export_body(const Trace& trace, const TraceReport& report) {
  JsonValue spans = JsonValue::array();
  spans.push_back(otel_root_span(trace, report));
  // The returned vector lives until the loop ends, so its spans can be moved out instead of
  // copied.
  for (JsonValue& span : collect_otlp_spans(trace)) spans.push_back(std::move(span));

  JsonValue scope_spans = JsonValue::object();
  scope_spans["scope"] = kestrelfin_scope();
  scope_spans["spans"] = std::move(spans);

  JsonValue resource_attributes = JsonValue::array();
  resource_attributes.push_back(string_attribute("service.name", "kestrelfin"));
  resource_attributes.push_back(string_attribute("service.version", kToolVersion));
  return otlp_traces_request(std::move(resource_attributes), std::move(scope_spans));
}

// Of the steps and anomalies only the counts go out, so the object does not grow with the number
// of either.
JsonValue webhook_summary(const Trace& trace, const TraceReport& report) {
  JsonValue out = JsonValue::object();
  out["trace_id"] = trace.trace_id;
  out["agent_name"] = trace.agent_name;
  out["framework"] = trace.framework;
  out["total_steps"] = static_cast<std::uint64_t>(trace.steps.size());
  out["total_tokens"] = report.total_tokens;
  out["tas_score"] = finite_or_null(report.score.score);
  out["grade"] = std::string(display(report.score.grade));
  out["tokens_saved"] = report.savings.tokens_saved;
  out["cost_saved_per_run_usd"] = finite_or_null(report.savings.cost_saved_per_run_usd);
  out["summary"] = report.summary;
  out["anomalies"] = static_cast<std::uint64_t>(report.anomalies.size());
  out["source"] = "kestrelfin";
  return out;
}

namespace {

// The two routes' work; an ApiError is a refusal before anything is sent.
boost::asio::awaitable<std::expected<ExportResult, ApiError>> export_trace_to_otel(
    const AppState& state, ExportOtelRequest request) {
  // otlp_traces_url runs before the guard, so the URL that is checked is the one that is posted
  // to, signal path included.
  ExportSourceOrError source =
      co_await checked_export_source(state, otlp_traces_url(request.endpoint), request.trace_id);
  if (!source) co_return std::unexpected(std::move(source.error()));
  // One more than the steps, for the root span that otel_export_body adds: four steps are reported
  // as 5 spans.
  const std::size_t span_count = source->trace.steps.size() + 1;
  std::string body = json::to_compact_text(otel_export_body(source->trace, source->report));
  ExportReplyOrError reply = co_await deliver_export(state, source->target, std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The destination is the normalised URL from the guard, so it can differ from the text in the
  // request. *reply is the POST's own Result, which may still be a failure.
  co_return delivery_result(
      ExportResult{request.trace_id, source->target.url, false, {}}, *reply,
      DeliveryTexts{
          "Export failed: ", fmt::format("Exported {} spans to OTEL collector", span_count),
          "Collector returned HTTP "});
}

boost::asio::awaitable<std::expected<ExportResult, ApiError>> export_trace_to_webhook(
    const AppState& state, ExportWebhookRequest request) {
  ExportSourceOrError source =
      co_await checked_export_source(state, request.webhook_url, request.trace_id);
  if (!source) co_return std::unexpected(std::move(source.error()));
  std::string body = json::to_compact_text(webhook_summary(source->trace, source->report));
  ExportReplyOrError reply = co_await deliver_export(state, source->target, std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return delivery_result(
      ExportResult{request.trace_id, source->target.url, false, {}}, *reply,
      DeliveryTexts{"Webhook delivery failed: ", "Webhook delivered successfully",
                    "Webhook returned HTTP "});
}

}  // namespace

boost::asio::awaitable<Response> export_otel_handler(RouteContext ctx) {
  auto request = read_json_body<ExportOtelRequest>(ctx.request);
  // The error of read_json_body is already a finished Response, so it is returned as it is and no
  // export starts.
  if (!request) co_return std::move(request.error());
  co_return record_or_error_reply(co_await export_trace_to_otel(ctx.state, std::move(*request)));
}

boost::asio::awaitable<Response> export_webhook_handler(RouteContext ctx) {
  auto request = read_json_body<ExportWebhookRequest>(ctx.request);
  if (!request) co_return std::move(request.error());
  co_return record_or_error_reply(co_await export_trace_to_webhook(ctx.state, std::move(*request)));
}

}  // namespace kf::server
