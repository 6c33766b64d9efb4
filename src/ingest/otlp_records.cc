#include "ingest/otlp_records.h"

#include <cstdint>
#include <limits>

namespace kf {
namespace {

// The second key name of a record's field, where it has one.
template <class R>
struct SecondKeyName {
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
  static constexpr std::size_t field = 1;
  static constexpr std::string_view key = "scopeSpans";
};

template <class R>
std::size_t field_of_key(std::string_view key) {
  const std::size_t i = json::match_field<R>(key);
  if (i == json::field_count<R>() && !SecondKeyName<R>::key.empty() &&
      key == SecondKeyName<R>::key) {
    return SecondKeyName<R>::field;
  }
  return i;
}

// "struct Span with 9 elements", "struct Resource with 1 element".
template <class R>
std::string length_text() {
  constexpr std::size_t n = json::field_count<R>();
  return json::record_expected<R>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Reads one record in object or positional form, like json::read_record, but
// knowing the second key names and the length texts of these records.
template <class R>
Status read_otlp_record(json::Reader& r, R& rec) {
  constexpr std::size_t n = json::field_count<R>();
  static_assert(n <= 64, "records have at most 64 fields");
  using Seq = std::make_index_sequence<n>;
  auto c = r.skip_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  if (*c == '[') {
    if (auto s = r.enter(); !s) return s;
    r.eat();
    bool first = true;
    bool ended = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!ended) {
        auto more = r.next_element(first);
        if (!more) return fail(more.error());
        ended = !*more;
      }
      if (ended) {
        if (json::field_presence<R>(i) == json::Presence::Default) continue;
        if (auto s = r.end_seq(); !s) return s;
        return fail(r.error("invalid length " + std::to_string(i) + ", expected " + length_text<R>()));
      }
      if (auto s = json::detail::read_field_at(r, rec, i, Seq{}); !s) return s;
    }
    if (auto s = r.end_seq(); !s) return s;
    r.leave();
    return {};
  }
  if (*c != '{') return fail(r.invalid_type_here(json::record_expected<R>()));
  if (auto s = r.enter(); !s) return s;
  r.eat();
  std::uint64_t seen = 0;
  bool first = true;
  std::string scratch;
  for (;;) {
    auto key = r.next_key(first, scratch);
    if (!key) return fail(key.error());
    if (!*key) break;
    const std::size_t i = field_of_key<R>(**key);
    if (i == n) {
      if (auto s = r.read_colon(); !s) return s;
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    if (seen & (std::uint64_t{1} << i)) {
      r.skip_ws();
      return fail(r.error("duplicate field `" + std::string(json::field_key<R>(i)) + "`"));
    }
    seen |= std::uint64_t{1} << i;
    if (auto s = r.read_colon(); !s) return s;
    if (auto s = json::detail::read_field_at(r, rec, i, Seq{}); !s) return s;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if ((seen & (std::uint64_t{1} << i)) == 0 &&
        json::field_presence<R>(i) == json::Presence::Required) {
      if (auto s = r.end_map(); !s) return s;
      return fail(r.error("missing field `" + std::string(json::field_key<R>(i)) + "`"));
    }
  }
  if (auto s = r.end_map(); !s) return s;
  r.leave();
  return {};
}

}  // namespace

Result<OtelExport> parse_otel_export_json(std::string_view bytes) {
  json::Reader r(bytes);
  OtelExport doc;
  if (auto s = read_otlp_record(r, doc); !s) return fail(s.error());
  if (auto s = r.end_of_text(); !s) return fail(s.error());
  return doc;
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
Status Codec<ScopeSpan>::read(Reader& r, ScopeSpan& v) { return read_otlp_record(r, v); }
Status Codec<Resource>::read(Reader& r, Resource& v) { return read_otlp_record(r, v); }
Status Codec<ResourceSpan>::read(Reader& r, ResourceSpan& v) { return read_otlp_record(r, v); }
Status Codec<OtelExport>::read(Reader& r, OtelExport& v) { return read_otlp_record(r, v); }

}  // namespace kf::json
