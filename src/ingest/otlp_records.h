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
template <>
struct RecordTraits<Attribute> {
  static constexpr std::string_view name = "Attribute";
  static constexpr auto fields =
      std::make_tuple(required("key", &Attribute::key), required("value", &Attribute::value));
};

template <>
struct RecordTraits<SpanEvent> {
  static constexpr std::string_view name = "SpanEvent";
  static constexpr auto fields = std::make_tuple(defaulted("name", &SpanEvent::name),
                                                 defaulted("attributes", &SpanEvent::attributes));
};

template <>
struct RecordTraits<SpanStatus> {
  static constexpr std::string_view name = "SpanStatus";
  static constexpr auto fields = std::make_tuple(optional("code", &SpanStatus::code),
                                                 optional("message", &SpanStatus::message));
};

template <>
struct RecordTraits<Span> {
  static constexpr std::string_view name = "Span";
  static constexpr auto fields = std::make_tuple(
      required("traceId", &Span::traceId), required("spanId", &Span::spanId),
      optional("parentSpanId", &Span::parentSpanId), required("name", &Span::name),
      defaulted("attributes", &Span::attributes), defaulted("events", &Span::events),
      optional("status", &Span::status), optional("startTimeUnixNano", &Span::startTimeUnixNano),
      optional("endTimeUnixNano", &Span::endTimeUnixNano));
};

template <>
struct RecordTraits<InstrumentationScope> {
  static constexpr std::string_view name = "InstrumentationScope";
  static constexpr auto fields = std::make_tuple(optional("name", &InstrumentationScope::name));
};

template <>
struct RecordTraits<ScopeSpan> {
  static constexpr std::string_view name = "ScopeSpan";
  static constexpr auto fields =
      std::make_tuple(defaulted("spans", &ScopeSpan::spans), optional("scope", &ScopeSpan::scope));
};

template <>
struct RecordTraits<Resource> {
  static constexpr std::string_view name = "Resource";
  static constexpr auto fields = std::make_tuple(optional("attributes", &Resource::attributes));
};

template <>
struct RecordTraits<ResourceSpan> {
  static constexpr std::string_view name = "ResourceSpan";
  static constexpr auto fields =
      std::make_tuple(optional("resource", &ResourceSpan::resource),
                      defaulted("scope_spans", &ResourceSpan::scope_spans));
};

template <>
struct RecordTraits<OtelExport> {
  static constexpr std::string_view name = "OtelExport";
  static constexpr auto fields =
      std::make_tuple(defaulted("resource_spans", &OtelExport::resource_spans));
};
}  // namespace kf::json
