// The OTLP/HTTP receiver at POST /v1/traces. An OpenTelemetry exporter
// posts an ExportTraceServiceRequest as JSON or protobuf, plain or gzip; the
// receiver reads each trace id's spans into redacted parts, writes the batch
// as one durable spool receipt and only then stores it as one unit: each
// trace's row becomes the trace of all its parts received so far
// (server/otlp/trace_merge.h), and the receipt is marked stored. It analyses
// nothing and publishes no event. Every
// reply, success or refusal, is shaped as a collector's (otlp_reply.h) in
// the request's encoding: protobuf for a protobuf request, JSON otherwise.
// Gzip decoding and the spool write run as jobs on the blocking pool.
// Thread-safety: any number of requests at once; nothing is shared but the
// AppState handles.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/trace.h"
#include "ingest/otlp_reader.h"
#include "platform/error.h"
#include "server/http_message.h"
#include "server/route.h"

namespace kf::server {

// The largest body, and the largest gzip-decoded payload, that is read.
inline constexpr std::size_t kMaxOtlpPayloadBytes = 16 * 1024 * 1024;
// The most steps that all traces of one request may hold together.
inline constexpr std::uint64_t kMaxOtlpBatchSteps = 50000;

inline constexpr std::string_view kOtlpTracesPath = "/v1/traces";

enum class OtlpContentType { Json, Protobuf, Unsupported };
enum class OtlpContentEncoding { Identity, Gzip, Unsupported };

// Content-Type before any ";" and trimmed, ASCII case ignored:
// "application/json" or "application/x-protobuf"; missing, non-printable or
// anything else is Unsupported.
OtlpContentType classify_otlp_content_type(const HeaderList& headers);
// Content-Encoding trimmed, ASCII case ignored: missing or blank is
// Identity, "identity" and "gzip" are themselves; a list or any other
// coding is Unsupported.
OtlpContentEncoding classify_otlp_content_encoding(const HeaderList& headers);

// Decodes the first gzip member of `bytes` through a 32 KiB buffer into at
// most kMaxOtlpPayloadBytes, stopping once more have come out (an error of
// the kind ErrorKind::LimitExceeded). A bad header, corrupt data, or input
// that ends before the member does fails with the decoder's reason
// (ErrorKind::Corruption). Bytes after the member are ignored.
Result<std::string> decode_otlp_gzip(std::string_view bytes);

// The traces of an OTLP payload: protobuf through parse_otlp_protobuf; JSON
// must be UTF-8 ("OTLP/HTTP JSON payload must be valid UTF-8" over the
// position), an export whose resource spans hold no span is an empty list
// without reading further, and anything else goes to parse_otlp_json.
Result<std::vector<Trace>> parse_otlp_payload(std::string_view bytes, bool protobuf);
// The same payload read into each trace id's span parts, before assembly.
Result<std::vector<SpanPartGroup>> parse_otlp_payload_parts(std::string_view bytes, bool protobuf);

// Whether `text` is a JSON object whose resource spans ("resourceSpans",
// else "resource_spans") are an array of objects each without scope spans
// or with only scopes whose "spans" is an empty array.
bool otlp_json_batch_is_empty(std::string_view text);

// When a trace's "otlp" normalisation record says degraded_ingest: "KestrelFin
// accepted the batch with degraded ingest; hard enforcement is disabled",
// followed by ": " and the issues of every trace, sorted and unique, joined
// with ", " when there are any. None when no trace is degraded.
std::optional<std::string> degraded_ingest_message(const std::vector<Trace>& traces);

// POST /v1/traces.
boost::asio::awaitable<Response> otlp_traces_handler(RouteContext ctx);
// What the receiver refuses from a request's header alone: an unsupported
// content type or encoding (415); none otherwise.
std::optional<Response> refuse_otlp_head(const Request& head);

}  // namespace kf::server
