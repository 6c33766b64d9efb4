// The records an OTLP JSON trace export is read into: the export, its
// resource spans, resources, scope spans, spans, span events, attributes and
// span statuses, keeping only what trace conversion uses; every other OTLP
// key is skipped with its value. The document is read straight into them in
// one pass; only attribute values and status codes are buffered first.
// Thread-safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "ingest/otlp_attribute_value.h"
#include "platform/error.h"

namespace kf {

struct Attribute {
  std::string key;
  AttributeValue value;
};

struct SpanEvent {
  std::string name;
  std::vector<Attribute> attributes;
};

struct SpanStatus {
  std::optional<SpanStatusCode> code;
  std::optional<std::string> message;
};

struct Span {
  std::string traceId;
  std::string spanId;
  std::optional<std::string> parentSpanId;
  std::string name;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  std::optional<SpanStatus> status;
  std::optional<std::string> startTimeUnixNano;
  std::optional<std::string> endTimeUnixNano;
};

// The instrumentation library that wrote a scope's spans.
struct InstrumentationScope {
  std::optional<std::string> name;
};

struct ScopeSpan {
  std::vector<Span> spans;
  std::optional<InstrumentationScope> scope;
};

struct Resource {
  std::optional<std::vector<Attribute>> attributes;
};

struct ResourceSpan {
  std::optional<Resource> resource;
  std::vector<ScopeSpan> scope_spans;
};

struct OtelExport {
  std::vector<ResourceSpan> resource_spans;
};

// Reads one whole export document from `bytes` (only JSON white space may
// follow it; at most 127 levels of records, lists, attribute values and
// status codes nest). Fails with the JSON reader's error and its position.
Result<OtelExport> parse_otel_export_json(std::string_view bytes);

// The name of the instrumentation scope of `ss`, or null when it has none.
const std::string* scope_name(const ScopeSpan& ss);

// The text of the first "service.name" attribute of the resource whose value
// is the String alternative; none when there is none or no resource.
std::optional<std::string> resource_agent_name(const ResourceSpan& rs);

}  // namespace kf

namespace kf::json {

// These records and values are read by the OTLP reader (second key names,
// the length texts of its messages), never written.
#define KF_OTLP_READ_ONLY_CODEC(T)       \
  template <>                            \
  struct Codec<T> {                      \
    static Status read(Reader& r, T& v); \
  };
KF_OTLP_READ_ONLY_CODEC(AttributeValue)
KF_OTLP_READ_ONLY_CODEC(SpanStatusCode)
KF_OTLP_READ_ONLY_CODEC(Attribute)
KF_OTLP_READ_ONLY_CODEC(SpanEvent)
KF_OTLP_READ_ONLY_CODEC(SpanStatus)
KF_OTLP_READ_ONLY_CODEC(Span)
KF_OTLP_READ_ONLY_CODEC(InstrumentationScope)
KF_OTLP_READ_ONLY_CODEC(ScopeSpan)
KF_OTLP_READ_ONLY_CODEC(Resource)
KF_OTLP_READ_ONLY_CODEC(ResourceSpan)
KF_OTLP_READ_ONLY_CODEC(OtelExport)
#undef KF_OTLP_READ_ONLY_CODEC

// The records' field lists in declaration order (the positional form's
// order). A field with a second key name is declared under its first name,
// which also names it in messages; the reader of otlp_records.cc knows the
// second names.
KF_JSON_RECORD(Attribute, KF_REQUIRED(key), KF_REQUIRED(value));

KF_JSON_RECORD(SpanEvent, KF_DEFAULTED(name), KF_DEFAULTED(attributes));

KF_JSON_RECORD(SpanStatus, KF_OPTIONAL(code), KF_OPTIONAL(message));

KF_JSON_RECORD(Span, KF_REQUIRED(traceId), KF_REQUIRED(spanId), KF_OPTIONAL(parentSpanId),
               KF_REQUIRED(name), KF_DEFAULTED(attributes), KF_DEFAULTED(events),
               KF_OPTIONAL(status), KF_OPTIONAL(startTimeUnixNano), KF_OPTIONAL(endTimeUnixNano));

KF_JSON_RECORD(InstrumentationScope, KF_OPTIONAL(name));

KF_JSON_RECORD(ScopeSpan, KF_DEFAULTED(spans), KF_OPTIONAL(scope));

KF_JSON_RECORD(Resource, KF_OPTIONAL(attributes));

KF_JSON_RECORD(ResourceSpan, KF_OPTIONAL(resource), KF_DEFAULTED(scope_spans));

KF_JSON_RECORD(OtelExport, KF_DEFAULTED(resource_spans));
}  // namespace kf::json
