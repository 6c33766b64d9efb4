/*
 * Walks a decoded request from resource spans through scope spans to spans and appends its JSON
 * text straight to one caller-owned string, without building a tree. Small helpers write keys,
 * quoted numbers, hex, base64 and lists, and the message writers combine them; write_any_value and
 * write_key_values call each other for nested values. No state records open brackets, so each
 * writer closes what it opens and leaves exactly one complete value behind. Text already in the
 * string is kept.
 */
#include "ingest/otlp_canonical_json.h"

#include <cstdint>
#include <string_view>

#include "core/json/json_writer.h"
#include "otlp_trace_service.pb.h"
#include "platform/hex.h"

namespace kf {
namespace {

namespace common = otlp::common::v1;
namespace res = otlp::resource::v1;
namespace tr = otlp::trace::v1;
namespace svc = otlp::collector::trace::v1;

// Appends the key text (`,"key":` or `"key":`) of a key that needs no
// escaping.
void key(std::string& out, std::string_view k, bool first = false) {
  // The comma belongs to the key that follows it. The first key of an object is therefore written
  // with first set, or as part of the literal that opens the object.
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

void text(std::string& out, std::string_view s) { json::append_escaped(out, s); }

// Quoted because many JSON readers hold numbers as doubles, which are exact only up to 2^53;
// nanosecond times since 1970 are larger than that.
void quoted_u64(std::string& out, std::uint64_t v) {
  out.push_back('"');
  json::append_u64(out, v);
  out.push_back('"');
}

void hex(std::string& out, std::string_view bytes) {
  out.push_back('"');
  platform::hex_encode_into(bytes, out);
  out.push_back('"');
}

// Standard base64 with "=" padding.
void base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  std::size_t i = 0;
  // Goes through unsigned char because plain char may be signed: a byte of 0xFF would then be
  // negative and, once shifted, set bits beyond its own eight.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four groups of six: "Man" is 0x4D616E, whose groups 19,
    // 22, 5 and 46 give "TWFu".
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest != 0) {
    // One or two bytes are left, and the missing bits are zero: "M" gives "TQ==" and "Ma" gives
    // "TWE=". The second byte is read only when rest is 2, as it would otherwise lie past the end.
    const std::uint32_t v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0u);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

// Writes the commas itself, so each must append exactly one JSON value and no separator. An empty
// list gives [].
template <class List, class Fn>
void list(std::string& out, const List& items, Fn&& each) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    each(item);
  }
  out.push_back(']');
}

// Declared ahead because it and write_any_value call each other.
void write_key_values(std::string& out,
                      const google::protobuf::RepeatedPtrField<common::KeyValue>& kvs);

void write_any_value(std::string& out, const common::AnyValue& v) {
  out.push_back('{');
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      key(out, "stringValue", true);
      text(out, v.string_value());
      break;
    case common::AnyValue::kBoolValue:
      key(out, "boolValue", true);
      out.append(v.bool_value() ? "true" : "false");
      break;
    // Written as text to keep all 64 bits: 42 goes out as "42", is read back as an Int holding
    // that text, and integer_of turns it into the number 42.
    case common::AnyValue::kIntValue:
      key(out, "intValue", true);
      out.push_back('"');
      json::append_i64(out, v.int_value());
      out.push_back('"');
      break;
    case common::AnyValue::kDoubleValue:
      // Must stay unquoted: AttributeValue::read_into takes a double only from a number, so a
      // quoted one would end in Other and flatten to none.
      key(out, "doubleValue", true);
      json::append_f64(out, v.double_value());
      break;
    case common::AnyValue::kArrayValue:
      key(out, "arrayValue", true);
      // The values member is written even for an empty array. flatten_any_value needs it to
      // recognise the array; without it the wrapper object itself would be taken as the value.
      out.append("{\"values\":");
      list(out, v.array_value().values(),
           [&](const common::AnyValue& e) { write_any_value(out, e); });
      out.push_back('}');
      break;
    case common::AnyValue::kKvlistValue:
      key(out, "kvlistValue", true);
      out.append("{\"values\":");
      write_key_values(out, v.kvlist_value().values());
      out.push_back('}');
      break;
    case common::AnyValue::kBytesValue:
      key(out, "bytesValue", true);
      base64(out, v.bytes_value());
      break;
    case common::AnyValue::kStringValueStrindex:
      key(out, "stringValueStrindex", true);
      json::append_i64(out, v.string_value_strindex());
      break;
    // Leaves {}, which differs from the null that write_key_values writes when the value message
    // is absent.
    case common::AnyValue::VALUE_NOT_SET:
      break;
  }
  out.push_back('}');
}

void write_key_values(std::string& out,
                      const google::protobuf::RepeatedPtrField<common::KeyValue>& kvs) {
  list(out, kvs, [&](const common::KeyValue& kv) {
    out.append("{\"key\":");
    text(out, kv.key());
    key(out, "value");
    if (kv.has_value()) {
      write_any_value(out, kv.value());
    } else {
      out.append("null");
    }
    // Unlike the dropped counts and the flags, which are written even at zero, this member appears
    // only for a nonzero index.
    if (kv.key_strindex() != 0) {
      key(out, "keyStrindex");
      json::append_i64(out, kv.key_strindex());
    }
    out.push_back('}');
  });
}

void write_strings(std::string& out, const google::protobuf::RepeatedPtrField<std::string>& s) {
  list(out, s, [&](const std::string& e) { text(out, e); });
}

void write_resource(std::string& out, const res::Resource& r) {
  out.append("{\"attributes\":");
  write_key_values(out, r.attributes());
  key(out, "droppedAttributesCount");
  json::append_u64(out, r.dropped_attributes_count());
  key(out, "entityRefs");
  list(out, r.entity_refs(), [&](const common::EntityRef& e) {
    out.append("{\"schemaUrl\":");
    text(out, e.schema_url());
    key(out, "type");
    text(out, e.type());
    key(out, "idKeys");
    write_strings(out, e.id_keys());
    key(out, "descriptionKeys");
    write_strings(out, e.description_keys());
    out.push_back('}');
  });
  out.push_back('}');
}

void write_scope(std::string& out, const common::InstrumentationScope& s) {
  out.append("{\"name\":");
  text(out, s.name());
  key(out, "version");
  text(out, s.version());
  key(out, "attributes");
  write_key_values(out, s.attributes());
  key(out, "droppedAttributesCount");
  json::append_u64(out, s.dropped_attributes_count());
  out.push_back('}');
}

void write_span(std::string& out, const tr::Span& s) {
  out.append("{\"traceId\":");
  hex(out, s.trace_id());
  key(out, "spanId");
  hex(out, s.span_id());
  key(out, "traceState");
  text(out, s.trace_state());
  key(out, "parentSpanId");
  // A span without a parent has no bytes here, so the member is present with an empty text.
  hex(out, s.parent_span_id());
  key(out, "flags");
  json::append_u64(out, s.flags());
  key(out, "name");
  text(out, s.name());
  key(out, "kind");
  // The number is written rather than the name, so a kind unknown to the generated enumeration
  // still has a form.
  json::append_i64(out, s.kind());
  key(out, "startTimeUnixNano");
  quoted_u64(out, s.start_time_unix_nano());
  key(out, "endTimeUnixNano");
  quoted_u64(out, s.end_time_unix_nano());
  key(out, "attributes");
  write_key_values(out, s.attributes());
  key(out, "droppedAttributesCount");
  json::append_u64(out, s.dropped_attributes_count());
  key(out, "events");
  list(out, s.events(), [&](const tr::Span::Event& e) {
    out.append("{\"timeUnixNano\":");
    quoted_u64(out, e.time_unix_nano());
    key(out, "name");
    text(out, e.name());
    key(out, "attributes");
    write_key_values(out, e.attributes());
    key(out, "droppedAttributesCount");
    json::append_u64(out, e.dropped_attributes_count());
    out.push_back('}');
  });
  key(out, "droppedEventsCount");
  json::append_u64(out, s.dropped_events_count());
  key(out, "links");
  list(out, s.links(), [&](const tr::Span::Link& l) {
    out.append("{\"traceId\":");
    hex(out, l.trace_id());
    key(out, "spanId");
    hex(out, l.span_id());
    key(out, "traceState");
    text(out, l.trace_state());
    key(out, "attributes");
    write_key_values(out, l.attributes());
    key(out, "droppedAttributesCount");
    json::append_u64(out, l.dropped_attributes_count());
    key(out, "flags");
    json::append_u64(out, l.flags());
    out.push_back('}');
  });
  key(out, "droppedLinksCount");
  json::append_u64(out, s.dropped_links_count());
  key(out, "status");
  // An absent status is null, which keeps it apart from a status that is present with code 0 and
  // an empty message.
  if (s.has_status()) {
    out.append("{\"message\":");
    text(out, s.status().message());
    key(out, "code");
    // SpanStatusCode::read_into accepts this as a 32-bit integer, and is_error then matches the
    // value 2.
    json::append_i64(out, s.status().code());
    out.push_back('}');
  } else {
    out.append("null");
  }
  out.push_back('}');
}

}  // namespace

// Shares its writer with whole requests, so a value written alone has the same text as inside one.
// value_record in the protobuf reader relies on this when it reads a single complex value back,
// and clears its buffer first because this call only appends.
void write_canonical_any_value(const common::AnyValue& value, std::string& out) {
  write_any_value(out, value);
}

void write_canonical_otlp_json(const svc::ExportTraceServiceRequest& request, std::string& out) {
  out.append("{\"resourceSpans\":");
  list(out, request.resource_spans(), [&](const tr::ResourceSpans& rs) {
    out.append("{\"resource\":");
    // An absent resource is null, whereas a present but empty one is written out with its empty
    // lists and zero count. The scope below follows the same rule.
    if (rs.has_resource()) {
      write_resource(out, rs.resource());
    } else {
      out.append("null");
    }
    key(out, "scopeSpans");
    list(out, rs.scope_spans(), [&](const tr::ScopeSpans& ss) {
      out.append("{\"scope\":");
      if (ss.has_scope()) {
        write_scope(out, ss.scope());
      } else {
        out.append("null");
      }
      key(out, "spans");
      list(out, ss.spans(), [&](const tr::Span& s) { write_span(out, s); });
      // This address belongs to the scope spans; the resource spans write their own after the list
      // closes.
      key(out, "schemaUrl");
      text(out, ss.schema_url());
      out.push_back('}');
    });
    key(out, "schemaUrl");
    text(out, rs.schema_url());
    out.push_back('}');
  });
  out.push_back('}');
}

}  // namespace kf
