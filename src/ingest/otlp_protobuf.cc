#include "ingest/otlp_protobuf.h"

#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <google/protobuf/arena.h>
#include <google/protobuf/stubs/logging.h>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "ingest/otlp_canonical_json.h"
#include "ingest/otlp_reader.h"
#include "ingest/otlp_records.h"
#include "otlp_trace_service.pb.h"
#include "otlp_trace_shell.pb.h"

namespace kf {
namespace {

constexpr std::string_view kDecodeContext =
    "Failed to decode OTLP protobuf ExportTraceServiceRequest";
constexpr std::string_view kParseContext = "Failed to parse OTEL JSON";
constexpr std::string_view kDecodeCause =
    "invalid protobuf encoding (bad field key, wire type or length, nesting beyond the recursion "
    "limit, or invalid UTF-8 in a string field)";

using Request = otlp::collector::trace::v1::ExportTraceServiceRequest;
using Shell = otlp::collector::trace::v1::ExportTraceServiceRequestShell;
using ResourceSpansShell = otlp::collector::trace::v1::ResourceSpansShell;
using ScopeSpansShell = otlp::collector::trace::v1::ScopeSpansShell;

// The decoder reports refused strings through its log; the refusal reaches
// the caller as the error, so nothing should be printed besides it.
void silence_decoder_log() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

namespace common = otlp::common::v1;
namespace tr = otlp::trace::v1;

// Decodes `bytes` into `arena` (within the decoder's default recursion limit;
// proto3 string fields must hold valid UTF-8).
Result<Request*> decode(std::string_view bytes, google::protobuf::Arena& arena) {
  silence_decoder_log();
  Request* request = google::protobuf::Arena::CreateMessage<Request>(&arena);
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !request->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(Error::with_cause(std::string(kDecodeContext), Error(std::string(kDecodeCause))));
  }
  return request;
}

std::string canonical_json(const Request& request) {
  std::string json;
  json.reserve(128);
  write_canonical_otlp_json(request, json);
  return json;
}

// Requests become export records by two roads. Mostly the request is decoded
// through its shell: the resources and scopes as messages and each span on
// its own into one reused message, from which the span's record is built.
// Each record holds exactly what the OTLP JSON reader takes from the
// request's canonical JSON: scalar attribute values map directly; doubles,
// arrays, key-value lists, bytes and string-table references are read from
// their canonical JSON text, so they take the very alternative the JSON road
// gives. The other road decodes the whole request at once and reads its
// canonical JSON: it takes requests the shell road refuses, so the decoder
// itself decides every refusal, and requests whose values nest deeply, so
// the JSON reader's nesting limit and messages apply to them exactly
// (kMaxDirectNesting array or list levels stay far below that limit
// wherever a value stands).
constexpr int kMaxDirectNesting = 20;

// Whether no array or key-value list nests deeper than `budget` levels.
bool nesting_within(const common::AnyValue& v, int budget) {
  if (v.has_array_value()) {
    if (budget == 0) return false;
    for (const common::AnyValue& e : v.array_value().values())
      if (!nesting_within(e, budget - 1)) return false;
  } else if (v.has_kvlist_value()) {
    if (budget == 0) return false;
    for (const common::KeyValue& kv : v.kvlist_value().values())
      if (kv.has_value() && !nesting_within(kv.value(), budget - 1)) return false;
  }
  return true;
}

bool nesting_within(const google::protobuf::RepeatedPtrField<common::KeyValue>& kvs) {
  for (const common::KeyValue& kv : kvs) {
    if (kv.has_value() && !nesting_within(kv.value(), kMaxDirectNesting)) return false;
  }
  return true;
}

bool span_fits_direct_road(const tr::Span& span) {
  if (!nesting_within(span.attributes())) return false;
  for (const tr::Span::Event& e : span.events())
    if (!nesting_within(e.attributes())) return false;
  for (const tr::Span::Link& l : span.links())
    if (!nesting_within(l.attributes())) return false;
  return true;
}

std::string hex_text(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string decimal_text(std::uint64_t v) {
  std::string out;
  json::append_u64(out, v);
  return out;
}

Status attribute_value(const common::KeyValue& kv, AttributeValue& out, std::string& scratch) {
  if (!kv.has_value()) {
    out.v.emplace<AttributeValue::Other>();  // the JSON null
    return {};
  }
  const common::AnyValue& v = kv.value();
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      out.v.emplace<std::string>(v.string_value());
      return {};
    case common::AnyValue::kIntValue: {
      std::string text;
      json::append_i64(text, v.int_value());
      out.v.emplace<AttributeValue::Int>(AttributeValue::Int{JsonValue(std::move(text))});
      return {};
    }
    case common::AnyValue::kBoolValue:
      out.v.emplace<bool>(v.bool_value());
      return {};
    default: {
      scratch.clear();
      write_canonical_any_value(v, scratch);
      json::Reader reader(scratch);
      return AttributeValue::read_into(reader, out);
    }
  }
}

Status attributes(const google::protobuf::RepeatedPtrField<common::KeyValue>& kvs,
                  std::vector<Attribute>& out, std::string& scratch) {
  out.reserve(static_cast<std::size_t>(kvs.size()));
  for (const common::KeyValue& kv : kvs) {
    Attribute& a = out.emplace_back();
    a.key = kv.key();
    if (Status s = attribute_value(kv, a.value, scratch); !s) return s;
  }
  return {};
}

// Copies, so the reused message keeps its memory for the next span.
Status span_record(const tr::Span& s, Span& out, std::string& scratch) {
  out.traceId = hex_text(s.trace_id());
  out.spanId = hex_text(s.span_id());
  out.parentSpanId = hex_text(s.parent_span_id());
  out.name = s.name();
  if (Status st = attributes(s.attributes(), out.attributes, scratch); !st) return st;
  out.events.reserve(static_cast<std::size_t>(s.events_size()));
  for (const tr::Span::Event& e : s.events()) {
    SpanEvent& event = out.events.emplace_back();
    event.name = e.name();
    if (Status st = attributes(e.attributes(), event.attributes, scratch); !st) return st;
  }
  if (s.has_status()) {
    SpanStatus& status = out.status.emplace();
    status.code = SpanStatusCode{static_cast<std::int32_t>(s.status().code())};
    status.message = s.status().message();
  }
  out.startTimeUnixNano = decimal_text(s.start_time_unix_nano());
  out.endTimeUnixNano = decimal_text(s.end_time_unix_nano());
  return {};
}

// The records of `bytes` by the shell road; none when the shell or a span
// does not decode or a value nests too deeply for this road. Reading a
// value's canonical JSON cannot fail (the text is well-formed and nests
// within the reader's limit); should it, that error is the answer.
Result<std::optional<OtelExport>> records_by_span(std::string_view bytes) {
  silence_decoder_log();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::optional<OtelExport>();
  google::protobuf::Arena arena;  // the shell with its span bytes
  Shell* shell = google::protobuf::Arena::CreateMessage<Shell>(&arena);
  if (!shell->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::optional<OtelExport>();
  }
  std::optional<OtelExport> doc(std::in_place);
  std::string scratch;
  tr::Span span;  // reused: its strings and lists keep their memory between spans
  doc->resource_spans.reserve(static_cast<std::size_t>(shell->resource_spans_size()));
  for (const ResourceSpansShell& rs : shell->resource_spans()) {
    ResourceSpan& out = doc->resource_spans.emplace_back();
    if (rs.has_resource()) {
      if (!nesting_within(rs.resource().attributes())) return std::optional<OtelExport>();
      std::vector<Attribute>& list = out.resource.emplace().attributes.emplace();
      if (Status st = attributes(rs.resource().attributes(), list, scratch); !st)
        return fail(std::move(st.error()));
    }
    out.scope_spans.reserve(static_cast<std::size_t>(rs.scope_spans_size()));
    for (const ScopeSpansShell& ss : rs.scope_spans()) {
      if (ss.has_scope() && !nesting_within(ss.scope().attributes())) {
        return std::optional<OtelExport>();
      }
      ScopeSpan& scope = out.scope_spans.emplace_back();
      scope.spans.reserve(static_cast<std::size_t>(ss.spans_size()));
      for (const std::string& encoded : ss.spans()) {
        if (!span.ParseFromString(encoded) || !span_fits_direct_road(span)) {
          return std::optional<OtelExport>();
        }
        if (Status st = span_record(span, scope.spans.emplace_back(), scratch); !st)
          return fail(std::move(st.error()));
      }
    }
  }
  return doc;
}

}  // namespace

Result<std::string> otlp_protobuf_to_canonical_json(std::string_view bytes) {
  google::protobuf::Arena arena;
  auto request = decode(bytes, arena);
  if (!request) return fail(std::move(request.error()));
  return canonical_json(**request);
}

Result<std::vector<Trace>> parse_otlp_protobuf(std::string_view bytes) {
  auto doc = records_by_span(bytes);
  if (!doc) return fail(Error::with_cause(std::string(kParseContext), std::move(doc.error())));
  if (*doc) return traces_of_export(std::move(**doc));
  // The whole request decides: its decode error, or its canonical JSON.
  auto json = otlp_protobuf_to_canonical_json(bytes);
  if (!json) return fail(std::move(json.error()));
  return parse_otlp_json(*json);
}

}  // namespace kf
