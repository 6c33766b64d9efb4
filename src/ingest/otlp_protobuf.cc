#include "ingest/otlp_protobuf.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "ingest/otlp_canonical_json.h"
#include "ingest/otlp_reader.h"
#include "ingest/otlp_records.h"
#include "otlp_trace_service.pb.h"
#include "platform/hex.h"

namespace kf {
namespace {

constexpr std::string_view kDecodeContext =
    "Failed to decode OTLP protobuf ExportTraceServiceRequest";
constexpr std::string_view kDecodeCause =
    "invalid protobuf encoding (bad field key, wire type or length, nesting beyond the recursion "
    "limit, or invalid UTF-8 in a string field)";

using Request = otlp::collector::trace::v1::ExportTraceServiceRequest;

// The decoder reports refused strings through its log; the refusal reaches
// the caller as the error, so nothing should be printed besides it.
void silence_decoder_log() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

namespace common = otlp::common::v1;
namespace tr = otlp::trace::v1;

// Decodes `bytes` (within the decoder's default recursion limit; proto3
// string fields must hold valid UTF-8) and writes the canonical JSON text.
Result<std::string> decode_to_json(std::string_view bytes) {
  silence_decoder_log();
  google::protobuf::Arena arena;
  Request* request = google::protobuf::Arena::CreateMessage<Request>(&arena);
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !request->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(Error::with_cause(std::string(kDecodeContext), Error(std::string(kDecodeCause))));
  }
  std::string json;
  json.reserve(128);
  write_canonical_otlp_json(*request, json);
  return json;
}

// Requests become traces by two roads. Mostly our wire reader reads the
// request's bytes: it indexes the spans by trace id, then reads each trace's
// spans into the export records the OTLP JSON reader would take from the
// request's canonical JSON and converts them. Scalar attribute values map
// directly; doubles, arrays, key-value lists, bytes and string-table
// references are decoded by their message and read from their canonical
// JSON text, so they take the very alternative the JSON road gives. The
// other road decodes the whole request with the generated messages and reads
// its canonical JSON: it takes every request the wire reader does not
// (malformed or unusual encodings, so the decoder itself decides every
// refusal and every merge) and requests whose values nest deeply, so the
// JSON reader's nesting limit and messages apply to them exactly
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

std::string decimal_text(std::uint64_t v) {
  std::string out;
  json::append_u64(out, v);
  return out;
}

// An integer as the JSON road reads it: the decimal text of its canonical JSON.
AttributeValue::Int int_value(std::int64_t v) {
  std::string text;
  json::append_i64(text, v);
  return AttributeValue::Int{JsonValue(std::move(text))};
}

Status value_record(const common::AnyValue& v, AttributeValue& out, std::string& scratch) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      out.v.emplace<std::string>(v.string_value());
      return {};
    case common::AnyValue::kIntValue:
      out.v.emplace<AttributeValue::Int>(int_value(v.int_value()));
      return {};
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

Status attribute_value(const common::KeyValue& kv, AttributeValue& out, std::string& scratch) {
  if (!kv.has_value()) {
    out.v.emplace<AttributeValue::Other>();  // the JSON null
    return {};
  }
  return value_record(kv.value(), out, scratch);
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

// A cursor over protobuf wire bytes. Whatever it does not take in its stride
// (a malformed or unusual encoding) it reports as false, and the whole
// request is then decoded by the generated messages, which decide.
struct Wire {
  static constexpr std::uint64_t kMaxLength = INT_MAX - 16;  // the decoder's largest length
  const char* p;
  const char* end;

  explicit Wire(std::string_view bytes) : p(bytes.data()), end(bytes.data() + bytes.size()) {}
  bool done() const { return p == end; }
  std::string_view rest() const { return {p, static_cast<std::size_t>(end - p)}; }

  // A varint of at most `max_bytes` bytes (the decoder reads tags and lengths
  // in at most 5, other varints in at most 10 with no bits beyond 64).
  bool varint(std::uint64_t& v, int max_bytes = 10) {
    v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p == end) return false;
      const auto b = static_cast<unsigned char>(*p++);
      if (i == 9 && b > 1) return false;  // beyond 64 bits
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) return true;
    }
    return false;
  }
  bool fixed(std::size_t n, std::uint64_t& v) {
    if (static_cast<std::size_t>(end - p) < n) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    p += n;
    return true;
  }
  // The next field's number and wire type.
  bool tag(std::uint32_t& field, int& wire) {
    std::uint64_t t;
    if (!varint(t, 5) || t > UINT32_MAX || (t >> 3) == 0) return false;
    field = static_cast<std::uint32_t>(t >> 3);
    wire = static_cast<int>(t & 7);
    return true;
  }
  bool bytes(std::string_view& out) {
    std::uint64_t n;
    if (!varint(n, 5) || n > static_cast<std::uint64_t>(end - p) || n > kMaxLength) return false;
    out = std::string_view(p, static_cast<std::size_t>(n));
    p += n;
    return true;
  }
  // A proto3 string: valid UTF-8, as the generated decoder requires.
  bool text(std::string_view& out) {
    return bytes(out) && google::protobuf::internal::IsStructurallyValidUTF8(
                             out.data(), static_cast<int>(out.size()));
  }
  bool skip(int wire) {
    std::uint64_t v;
    std::string_view b;
    switch (wire) {
      case 0:
        return varint(v);
      case 1:
        return fixed(8, v);
      case 2:
        return bytes(b);
      case 5:
        return fixed(4, v);
      default:
        return false;  // groups and invalid wire types
    }
  }
};

constexpr int kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5;

// Reads the fields of `w` in order: `on(field, wire)` reads each field's
// value from `w` (or skips it) and says whether it could.
template <class Fn>
bool for_each_field(Wire& w, Fn&& on) {
  while (!w.done()) {
    std::uint32_t field;
    int wire;
    if (!w.tag(field, wire) || !on(field, wire)) return false;
  }
  return true;
}

// How many times `field` occurs length-delimited among the fields of
// `bytes` (as far as they read), so a record list is allocated once at its
// size.
std::size_t count_fields(std::string_view bytes, std::uint32_t field) {
  Wire w(bytes);
  std::size_t n = 0;
  for_each_field(w, [&](std::uint32_t f, int wire) {
    if (f == field && wire == kLen) ++n;
    return w.skip(wire);
  });
  return n;
}

// The message nesting at which parts decoded on their own stand in a
// request (the request itself at 0), so each gets what is left of the
// decoder's recursion limit there.
constexpr int kResourceDepth = 2;   // request, resource spans, resource
constexpr int kScopeDepth = 3;      // ..., scope spans, scope
constexpr int kLinkDepth = 4;       // ..., scope spans, span, link
constexpr int kSpanValueDepth = 5;  // ..., span, key-value, value (an event's: one deeper)

// Decodes `bytes` into `m` as the whole request's decoder would at `depth`.
bool parse_at(google::protobuf::MessageLite& m, std::string_view bytes, int depth) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  in.SetRecursionLimit(google::protobuf::io::CodedInputStream::GetDefaultRecursionLimit() - depth);
  return m.ParseFromCodedStream(&in) && in.ConsumedEntireMessage();
}

// Reads a request's wire bytes straight into traces, giving exactly the
// traces of the other road: the request decoded whole, written as canonical
// JSON and read by the JSON reader (the fuzz target compares the two). A
// first pass walks the request, decodes its resources and indexes its spans
// by trace id; then each trace's spans are read into records, converted and
// released in turn, so only one trace's records are held at a time. Complex attribute values,
// resources, scopes and links are decoded by the generated messages, from their own bytes.
class WireTraces {
 public:
  // One `make(trace id, spans)` per trace id (its traces or its parts), or
  // none when the whole request is left to the generated decoder (an
  // encoding this reader does not take, a refusal, a deep value, or a value
  // whose canonical JSON does not read).
  template <class T, class Make>
  std::optional<std::vector<T>> read(std::string_view bytes, Make&& make) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX) || !request(Wire(bytes))) {
      return std::nullopt;
    }
    std::vector<T> traces;
    traces.reserve(groups_.size());
    std::vector<Span> records;
    std::vector<TaggedSpan> tagged;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const std::vector<std::uint32_t>& group = groups_[g];
      records.assign(group.size(), Span{});
      tagged.clear();
      for (std::size_t i = 0; i < group.size(); ++i) {
        const SpanRef& ref = spans_[group[i]];
        if (!span(Wire(ref.bytes), records[i])) return std::nullopt;
        const std::optional<std::string>& scope = scope_names_[ref.scope];
        tagged.push_back({&records[i], resource_names_[ref.resource], scope ? &*scope : nullptr});
      }
      traces.push_back(make(platform::hex_encode(trace_ids_.id(g)), tagged));
    }
    return traces;
  }

 private:
  struct SpanRef {
    std::string_view bytes;
    std::uint32_t resource;  // index into resource_names_
    std::uint32_t scope;     // index into scope_names_
  };

  bool request(Wire w) {
    return for_each_field(w, [&](std::uint32_t field, int wire) {
      std::string_view b;
      if (field == 1) return wire == kLen && w.bytes(b) && resource_spans(Wire(b));
      return w.skip(wire);
    });
  }

  bool resource_spans(Wire w) {
    const auto resource = static_cast<std::uint32_t>(resource_names_.size());
    resource_names_.emplace_back();
    bool seen_resource = false;
    return for_each_field(w, [&](std::uint32_t field, int wire) {
      std::string_view b;
      switch (field) {
        case 1: {  // resource: decoded by its message
          if (wire != kLen || seen_resource || !w.bytes(b)) return false;
          seen_resource = true;
          if (!parse_at(resource_, b, kResourceDepth) || !nesting_within(resource_.attributes())) {
            return false;
          }
          ResourceSpan record;
          std::vector<Attribute>& list = record.resource.emplace().attributes.emplace();
          if (!attributes(resource_.attributes(), list, scratch_)) return false;
          resource_names_[resource] = resource_agent_name(record);
          return true;
        }
        case 2:
          return wire == kLen && w.bytes(b) && scope_spans(Wire(b), resource);
        case 3:
          return wire == kLen && w.text(b);  // schema_url
        default:
          return w.skip(wire);
      }
    });
  }

  bool scope_spans(Wire w, std::uint32_t resource) {
    if (scope_names_.size() >= UINT32_MAX) return false;
    const auto scope = static_cast<std::uint32_t>(scope_names_.size());
    scope_names_.emplace_back();
    bool seen_scope = false;
    return for_each_field(w, [&](std::uint32_t field, int wire) {
      std::string_view b;
      switch (field) {
        case 1:  // scope: checked by its message, its name kept
          if (wire != kLen || seen_scope || !w.bytes(b)) return false;
          seen_scope = true;
          if (!parse_at(scope_, b, kScopeDepth) || !nesting_within(scope_.attributes())) {
            return false;
          }
          scope_names_[scope] = scope_.name();
          return true;
        case 2:
          return wire == kLen && w.bytes(b) && index_span(b, resource, scope);
        case 3:
          return wire == kLen && w.text(b);  // schema_url
        default:
          return w.skip(wire);
      }
    });
  }

  // Files a span under its trace id (the last occurrence of the field, as
  // its decoding takes); the rest of it is read with its trace.
  bool index_span(std::string_view bytes, std::uint32_t resource, std::uint32_t scope) {
    if (spans_.size() >= UINT32_MAX) return false;
    Wire w(bytes);
    std::string_view trace_id;
    const bool read = for_each_field(w, [&](std::uint32_t field, int wire) {
      return field == 1 && wire == kLen ? w.bytes(trace_id) : w.skip(wire);
    });
    if (!read) return false;
    const std::size_t g = trace_ids_.number_of(trace_id);
    if (g == groups_.size()) groups_.emplace_back();
    groups_[g].push_back(static_cast<std::uint32_t>(spans_.size()));
    spans_.push_back({bytes, resource, scope});
    return true;
  }

  bool span(Wire w, Span& out) {
    std::string_view trace_id, span_id, parent, name;
    std::uint64_t start = 0, end = 0;
    bool seen_status = false;
    out.attributes.reserve(count_fields(w.rest(), 9));
    const bool read = for_each_field(w, [&](std::uint32_t field, int wire) {
      std::string_view b;
      std::uint64_t v;
      switch (field) {
        case 1:
          return wire == kLen && w.bytes(trace_id);
        case 2:
          return wire == kLen && w.bytes(span_id);
        case 3:
          return wire == kLen && w.text(b);  // trace_state
        case 4:
          return wire == kLen && w.bytes(parent);
        case 5:
          return wire == kLen && w.text(name);
        case 6:
        case 10:
        case 12:
        case 14:
          return wire == kVarint && w.varint(v);
        case 7:
          return wire == kFixed64 && w.fixed(8, start);
        case 8:
          return wire == kFixed64 && w.fixed(8, end);
        case 9:
          return wire == kLen && w.bytes(b) &&
                 key_value(Wire(b), out.attributes.emplace_back(), kSpanValueDepth);
        case 11:
          return wire == kLen && w.bytes(b) && event(Wire(b), out.events.emplace_back());
        case 13:  // links: checked by their message, not kept
          return wire == kLen && w.bytes(b) && parse_at(link_, b, kLinkDepth) &&
                 nesting_within(link_.attributes());
        case 15:
          if (wire != kLen || seen_status || !w.bytes(b)) return false;
          seen_status = true;
          return status(Wire(b), out.status.emplace());
        case 16:
          return wire == kFixed32 && w.fixed(4, v);
        default:
          return w.skip(wire);
      }
    });
    if (!read) return false;
    out.traceId = platform::hex_encode(trace_id);
    out.spanId = platform::hex_encode(span_id);
    out.parentSpanId = platform::hex_encode(parent);
    out.name = name;
    out.startTimeUnixNano = decimal_text(start);
    out.endTimeUnixNano = decimal_text(end);
    return true;
  }

  bool event(Wire w, SpanEvent& out) {
    out.attributes.reserve(count_fields(w.rest(), 3));
    return for_each_field(w, [&](std::uint32_t field, int wire) {
      std::string_view b;
      std::uint64_t v;
      switch (field) {
        case 1:
          return wire == kFixed64 && w.fixed(8, v);
        case 2:
          if (wire != kLen || !w.text(b)) return false;
          out.name = b;
          return true;
        case 3:
          return wire == kLen && w.bytes(b) &&
                 key_value(Wire(b), out.attributes.emplace_back(), kSpanValueDepth + 1);
        case 4:
          return wire == kVarint && w.varint(v);
        default:
          return w.skip(wire);
      }
    });
  }

  bool status(Wire w, SpanStatus& out) {
    std::int32_t code = 0;
    std::string_view message;
    const bool read = for_each_field(w, [&](std::uint32_t field, int wire) {
      std::uint64_t v;
      switch (field) {
        case 2:
          return wire == kLen && w.text(message);
        case 3:
          if (wire != kVarint || !w.varint(v)) return false;
          code = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));  // an open enum
          return true;
        default:
          return w.skip(wire);
      }
    });
    if (!read) return false;
    out.code = SpanStatusCode{code};
    out.message = std::string(message);
    return true;
  }

  bool key_value(Wire w, Attribute& out, int value_depth) {
    std::string_view key, value;
    bool has_value = false;
    const bool read = for_each_field(w, [&](std::uint32_t field, int wire) {
      std::uint64_t v;
      switch (field) {
        case 1:
          return wire == kLen && w.text(key);
        case 2:
          if (wire != kLen || has_value || !w.bytes(value)) return false;
          has_value = true;
          return true;
        case 3:
          return wire == kVarint && w.varint(v);  // key_strindex
        default:
          return w.skip(wire);
      }
    });
    if (!read) return false;
    out.key = key;
    if (!has_value) {
      out.value.v.emplace<AttributeValue::Other>();  // the JSON null
      return true;
    }
    return any_value(value, out.value, value_depth);
  }

  // A value of one text, integer or boolean field is taken directly; any
  // other is decoded by its message and read from its canonical JSON.
  bool any_value(std::string_view bytes, AttributeValue& out, int depth) {
    Wire w(bytes);
    std::uint32_t field;
    int wire;
    if (w.tag(field, wire)) {
      std::string_view b;
      std::uint64_t v;
      if (field == 1 && wire == kLen) {
        if (w.text(b) && w.done()) {
          out.v.emplace<std::string>(b);
          return true;
        }
      } else if ((field == 2 || field == 3) && wire == kVarint && w.varint(v) && w.done()) {
        if (field == 2) {
          out.v.emplace<bool>(v != 0);
        } else {
          out.v.emplace<AttributeValue::Int>(int_value(static_cast<std::int64_t>(v)));
        }
        return true;
      }
    }
    if (!parse_at(any_, bytes, depth) || !nesting_within(any_, kMaxDirectNesting)) return false;
    return static_cast<bool>(value_record(any_, out, scratch_));
  }

  // Reused messages for the parts decoded by the generated code.
  otlp::resource::v1::Resource resource_;
  common::InstrumentationScope scope_;
  tr::Span::Link link_;
  common::AnyValue any_;
  std::string scratch_;

  std::vector<std::optional<std::string>> resource_names_;  // per resource spans
  std::vector<std::optional<std::string>> scope_names_;     // per scope spans
  std::vector<SpanRef> spans_;                              // in export order
  TraceIdIndex trace_ids_;                                  // of the raw trace id bytes
  // Per trace id number, its spans' indices into spans_, in export order.
  std::vector<std::vector<std::uint32_t>> groups_;
};

}  // namespace

Result<std::string> otlp_protobuf_to_canonical_json(std::string_view bytes) {
  return decode_to_json(bytes);
}

Result<std::vector<Trace>> parse_otlp_protobuf(std::string_view bytes) {
  silence_decoder_log();
  auto make = [](std::string id, std::vector<TaggedSpan>& spans) {
    return trace_of_group(std::move(id), spans);
  };
  if (auto traces = WireTraces().read<Trace>(bytes, make)) return std::move(*traces);
  // The whole request decides: its decode error, or its canonical JSON.
  auto json = decode_to_json(bytes);
  if (!json) return fail(std::move(json.error()));
  return parse_otlp_json(*json);
}

Result<std::vector<SpanPartGroup>> parse_otlp_protobuf_parts(std::string_view bytes) {
  silence_decoder_log();
  auto make = [](std::string id, std::vector<TaggedSpan>& spans) {
    return SpanPartGroup{std::move(id), span_parts_of(spans)};
  };
  if (auto groups = WireTraces().read<SpanPartGroup>(bytes, make)) return std::move(*groups);
  auto json = decode_to_json(bytes);
  if (!json) return fail(std::move(json.error()));
  return parse_otlp_json_parts(*json);
}

}  // namespace kf
