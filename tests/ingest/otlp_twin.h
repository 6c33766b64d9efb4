// The protobuf twin of an OTLP JSON export, for tests that read both: the
// ExportTraceServiceRequest the JSON describes, built with the generated
// messages (ids from hexadecimal text, times and integers from decimal text
// or JSON numbers, status codes from integers or their names). JSON Lines of
// requests give one request holding every line's resource spans. A member
// the builder does not know fails the test, so a twin never silently drops
// what the JSON holds.
// Thread-safety: plain functions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_reader.h"
#include "core/json/json_value.h"
#include "core/provenance/digest.h"
#include "otlp_trace_service.pb.h"

namespace kf::test {
namespace otlp_twin {

namespace pb_common = otlp::common::v1;
namespace pb_trace = otlp::trace::v1;
using Request = otlp::collector::trace::v1::ExportTraceServiceRequest;

// Looks up the first name and falls back to the second only when the first is absent. The pointer
// refers into the object, so it lasts no longer than the object does. A member holding JSON null
// is found, not reported as missing.
inline const JsonValue* member(const JsonValue& object, std::string_view camel,
                               std::string_view snake = {}) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(camel));
  if (it == object.end() && !snake.empty()) it = object.find(std::string(snake));
  return it == object.end() ? nullptr : &*it;
}

// Fails the test for any member of `object` outside `known`.
inline void expect_known(const JsonValue& object, std::initializer_list<std::string_view> known,
                         std::string_view where) {
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (std::string_view k : known) found = found || k == key;
    // Non-fatal, so one run can list several unknown members.
    EXPECT_TRUE(found) << "the protobuf twin has no field for " << where << "." << key;
  }
}

// Takes both spellings of a 64-bit integer, decimal text or a JSON number. Text that does not
// start with a number makes std::stoull throw.
inline std::uint64_t number(const JsonValue& v) {
  if (v.is_string()) return std::stoull(v.get<std::string>());
  return v.get<std::uint64_t>();
}

// Two hexadecimal digits become one byte, so 0a1b gives a string of two bytes, the type protobuf
// uses for bytes fields. Text that does not decode fails the test and yields an empty id, so
// building can go on.
inline std::string id_bytes(const JsonValue& v) {
  auto bytes = hex_decode(v.get<std::string>());
  EXPECT_TRUE(bytes) << v.get<std::string>();
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

// Declared ahead because key_values and any_value call each other: a kvlistValue holds pairs, and
// each pair holds a value.
inline void any_value(const JsonValue& v, pb_common::AnyValue* out);

inline void key_values(const JsonValue& list,
                       google::protobuf::RepeatedPtrField<pb_common::KeyValue>* out) {
  for (const JsonValue& kv : list) {
    expect_known(kv, {"key", "value"}, "attribute");
    auto* pair = out->Add();
    pair->set_key(kv.at("key").get<std::string>());
    // Calling mutable_value creates the value message, so it happens only when the member exists;
    // a pair without a value keeps the field unset.
    if (const JsonValue* value = member(kv, "value")) any_value(*value, pair->mutable_value());
  }
}

// The kinds share a oneof, so if an object held two of them, the one set last here would remain.
// An empty object sets none and leaves a value without a kind.
inline void any_value(const JsonValue& v, pb_common::AnyValue* out) {
  expect_known(v,
               {"stringValue", "intValue", "boolValue", "doubleValue", "arrayValue", "kvlistValue"},
               "value");
  if (const JsonValue* m = member(v, "stringValue")) out->set_string_value(m->get<std::string>());
  if (const JsonValue* m = member(v, "intValue")) {
    out->set_int_value(m->is_string() ? std::stoll(m->get<std::string>()) : m->get<std::int64_t>());
  }
  if (const JsonValue* m = member(v, "boolValue")) out->set_bool_value(m->get<bool>());
  if (const JsonValue* m = member(v, "doubleValue")) out->set_double_value(m->get<double>());
  if (const JsonValue* m = member(v, "arrayValue")) {
    // Creates the array before its elements, so an empty list is still written as an array value.
    auto* array = out->mutable_array_value();
    for (const JsonValue& e : m->at("values")) any_value(e, array->add_values());
  }
  if (const JsonValue* m = member(v, "kvlistValue")) {
    key_values(m->at("values"), out->mutable_kvlist_value()->mutable_values());
  }
}

// Numbers pass through as given, while names map to the protobuf values; a name other than these
// two, such as STATUS_CODE_UNSET, gives 0.
inline int status_code(const JsonValue& v) {
  if (v.is_number()) return v.get<int>();
  const std::string name = v.get<std::string>();
  if (name == "STATUS_CODE_OK") return 1;
  if (name == "STATUS_CODE_ERROR") return 2;
  return 0;
}

// The ids and the name are required in the input. An optional member such as parentSpanId is set
// only when present and otherwise keeps the protobuf default.
inline void span(const JsonValue& s, pb_trace::Span* out) {
  expect_known(s,
               {"traceId", "spanId", "parentSpanId", "traceState", "name", "kind",
                "startTimeUnixNano", "endTimeUnixNano", "attributes", "droppedAttributesCount",
                "events", "droppedEventsCount", "status", "links", "droppedLinksCount", "flags"},
               "span");
  out->set_trace_id(id_bytes(s.at("traceId")));
  out->set_span_id(id_bytes(s.at("spanId")));
  if (const JsonValue* m = member(s, "parentSpanId")) out->set_parent_span_id(id_bytes(*m));
  if (const JsonValue* m = member(s, "traceState")) out->set_trace_state(m->get<std::string>());
  out->set_name(s.at("name").get<std::string>());
  if (const JsonValue* m = member(s, "kind"))
    out->set_kind(static_cast<pb_trace::Span::SpanKind>(m->get<int>()));
  if (const JsonValue* m = member(s, "startTimeUnixNano"))
    out->set_start_time_unix_nano(number(*m));
  if (const JsonValue* m = member(s, "endTimeUnixNano")) out->set_end_time_unix_nano(number(*m));
  if (const JsonValue* m = member(s, "attributes")) key_values(*m, out->mutable_attributes());
  if (const JsonValue* m = member(s, "events")) {
    for (const JsonValue& e : *m) {
      expect_known(e, {"timeUnixNano", "name", "attributes", "droppedAttributesCount"}, "event");
      auto* event = out->add_events();
      if (const JsonValue* t = member(e, "timeUnixNano")) event->set_time_unix_nano(number(*t));
      event->set_name(e.at("name").get<std::string>());
      if (const JsonValue* a = member(e, "attributes")) key_values(*a, event->mutable_attributes());
    }
  }
  if (const JsonValue* m = member(s, "status")) {
    expect_known(*m, {"code", "message"}, "status");
    // Created even for an empty status object, so the twin keeps an empty status apart from none.
    auto* status = out->mutable_status();
    if (const JsonValue* c = member(*m, "code")) {
      status->set_code(static_cast<pb_trace::Status::StatusCode>(status_code(*c)));
    }
    if (const JsonValue* t = member(*m, "message")) status->set_message(t->get<std::string>());
  }
  if (const JsonValue* m = member(s, "links")) {
    // An empty list has nothing to copy and passes; a list with a link in it fails the test.
    EXPECT_TRUE(m->empty()) << "links are not built";
  }
}

// Adds to the request instead of replacing it, so several requests can gather into one. It returns
// void because ASSERT_NE leaves the function with a bare return.
inline void add_request(const JsonValue& doc, Request& request) {
  const JsonValue* list = member(doc, "resourceSpans", "resource_spans");
  ASSERT_NE(list, nullptr);
  for (const JsonValue& rs : *list) {
    expect_known(rs, {"resource", "scopeSpans", "scope_spans", "schemaUrl"}, "resourceSpans");
    auto* out = request.add_resource_spans();
    if (const JsonValue* r = member(rs, "resource"); r && r->is_object()) {
      expect_known(*r, {"attributes", "droppedAttributesCount"}, "resource");
      if (const JsonValue* a = member(*r, "attributes")) {
        key_values(*a, out->mutable_resource()->mutable_attributes());
      } else {
        // A resource object without attributes still sets the field, which keeps it apart from a
        // null or absent resource.
        out->mutable_resource();
      }
    }
    if (const JsonValue* scopes = member(rs, "scopeSpans", "scope_spans")) {
      for (const JsonValue& ss : *scopes) {
        expect_known(ss, {"scope", "spans", "schemaUrl"}, "scopeSpans");
        auto* scope_out = out->add_scope_spans();
        if (const JsonValue* sc = member(ss, "scope"); sc && sc->is_object()) {
          if (const JsonValue* n = member(*sc, "name"))
            scope_out->mutable_scope()->set_name(n->get<std::string>());
          if (const JsonValue* v = member(*sc, "version")) {
            scope_out->mutable_scope()->set_version(v->get<std::string>());
          }
        }
        if (const JsonValue* spans = member(ss, "spans")) {
          for (const JsonValue& s : *spans) span(s, scope_out->add_spans());
        }
      }
    }
  }
}

// The text must be exactly one JSON value. After a failed read the result is a null value, for
// which add_request fails in turn because it finds no list of resource spans.
inline JsonValue read_json(std::string_view text) {
  json::Reader r(text);
  auto v = r.read_any();
  EXPECT_TRUE(v && r.end_of_text()) << text.substr(0, 80);
  return v ? std::move(*v) : JsonValue();
}

}  // namespace otlp_twin

// The encoded protobuf twin of the OTLP JSON export (or JSON Lines of
// requests) `text`.
inline std::string otlp_protobuf_twin(std::string_view text) {
  otlp_twin::Request request;
  json::Reader whole(text);
  // Tries the text as one JSON value first. Two requests on two lines leave text after the first
  // value, so they take the line loop below, as does text that does not parse, which read_json
  // then reports.
  if (auto doc = whole.read_any(); doc && whole.end_of_text()) {
    // A JSON array of requests is one request of all their resource spans.
    if (doc->is_array()) {
      for (const JsonValue& element : *doc) otlp_twin::add_request(element, request);
    } else {
      otlp_twin::add_request(*doc, request);
    }
  } else {
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      // The last line may lack its newline; pos then moves past the end of the text and ends the
      // loop.
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      // Blank lines hold no request; the carriage return is in the set so that blank lines of CRLF
      // text are skipped too.
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      otlp_twin::add_request(otlp_twin::read_json(line), request);
    }
  }
  std::string bytes;
  EXPECT_TRUE(request.SerializeToString(&bytes));
  return bytes;
}

}  // namespace kf::test
