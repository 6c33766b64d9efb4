/*
 * Turns OTLP JSON text into the export records, accepting a second spelling for two of the list
 * keys. parse_otel_export_json starts one Reader on the text and hands it the root record through
 * read_otlp_record. The Codec definitions at the end send the nested records through that same
 * function, so key matching and length messages follow one set of rules at each level. The two
 * lookups work on records already read.
 */
#include "ingest/otlp_records.h"

#include <cstdint>
#include <limits>

namespace kf {
namespace {

// The second key name of a record's field, where it has one.
template <class R>
struct SecondKeyName {
  // The empty key makes field_of_key pass over this value, so the out-of-range index is never
  // returned.
  static constexpr std::size_t field = std::numeric_limits<std::size_t>::max();
  static constexpr std::string_view key = {};
};
template <>
struct SecondKeyName<OtelExport> {
  static constexpr std::size_t field = 0;
  static constexpr std::string_view key = "resourceSpans";
};
template <>
struct SecondKeyName<ResourceSpan> {
  // The position of scope_spans in ResourceSpan's KF_JSON_RECORD list, after resource at 0;
  // reordering that list without changing this would direct the key to the wrong field.
  static constexpr std::size_t field = 1;
  static constexpr std::string_view key = "scopeSpans";
};

template <class R>
std::size_t field_of_key(std::string_view key) {
  const std::size_t i = json::match_field<R>(key);
  // An index equal to the field count means no first name matched. For ResourceSpan, "scopeSpans"
  // gives 2 here and becomes 1, while an unknown key stays 2.
  if (i == json::field_count<R>() && !SecondKeyName<R>::key.empty() &&
      key == SecondKeyName<R>::key) {
    return SecondKeyName<R>::field;
  }
  return i;
}

// "struct Span with 9 elements", "struct Resource with 1 element".
template <class R>
std::string otlp_length_text() {
  constexpr std::size_t n = json::field_count<R>();
  return json::record_expected<R>() + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// The record reader's rules with the second key names and the length texts
// of these records.
template <class R>
struct OtlpReadRules : json::RecordReadRules<R> {
  static std::size_t match(std::string_view key) { return field_of_key<R>(key); }
  static std::string length_text() { return otlp_length_text<R>(); }
};

template <class R>
Status read_otlp_record(json::Reader& r, R& rec) {
  return json::read_record<R, OtlpReadRules<R>>(r, rec);
}

}  // namespace

Result<OtelExport> parse_otel_export_json(std::string_view bytes) {
  json::Reader r(bytes);
  OtelExport doc;
  if (auto s = read_otlp_record(r, doc); !s) return fail(s.error());
  // Without this check, further text after the export would go unnoticed.
  if (auto s = r.end_of_text(); !s) return fail(s.error());
  return doc;
}

const std::string* scope_name(const ScopeSpan& ss) {
  // The pointer refers into `ss`, so it is valid only while that record's name is.
  return ss.scope && ss.scope->name ? &*ss.scope->name : nullptr;
}

std::optional<std::string> resource_agent_name(const ResourceSpan& rs) {
  if (!rs.resource || !rs.resource->attributes) return std::nullopt;
  for (const Attribute& a : *rs.resource->attributes) {
    if (a.key != "service.name") continue;
    if (const std::string* text = a.value.string()) return *text;
  }
  return std::nullopt;
}

}  // namespace kf

namespace kf::json {

Status Codec<AttributeValue>::read(Reader& r, AttributeValue& v) {
  return AttributeValue::read_into(r, v);
}
Status Codec<SpanStatusCode>::read(Reader& r, SpanStatusCode& v) {
  return SpanStatusCode::read_into(r, v);
}
Status Codec<Attribute>::read(Reader& r, Attribute& v) { return read_otlp_record(r, v); }
Status Codec<SpanEvent>::read(Reader& r, SpanEvent& v) { return read_otlp_record(r, v); }
Status Codec<SpanStatus>::read(Reader& r, SpanStatus& v) { return read_otlp_record(r, v); }
Status Codec<Span>::read(Reader& r, Span& v) { return read_otlp_record(r, v); }
Status Codec<InstrumentationScope>::read(Reader& r, InstrumentationScope& v) {
  return read_otlp_record(r, v);
}
Status Codec<ScopeSpan>::read(Reader& r, ScopeSpan& v) { return read_otlp_record(r, v); }
Status Codec<Resource>::read(Reader& r, Resource& v) { return read_otlp_record(r, v); }
Status Codec<ResourceSpan>::read(Reader& r, ResourceSpan& v) { return read_otlp_record(r, v); }
Status Codec<OtelExport>::read(Reader& r, OtelExport& v) { return read_otlp_record(r, v); }

}  // namespace kf::json
