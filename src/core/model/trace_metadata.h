// The metadata of a trace: a JSON object whose members are kept in ascending
// byte order of their keys. Besides plain JSON members it can hold packed
// members: large immutable records that a reader builds (the OTLP
// normalisation record has an entry per source span) kept in their own
// compact typed form and shared between copies of the trace, where as
// generic JSON nodes they would take several times the trace itself. A
// packed member is written, compared and materialised exactly as the JSON
// it stands for, so the metadata's JSON form does not show the difference.
// Thread-safety: plain values; packed members are immutable and shared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"

namespace kf {

// A metadata member held in a compact form of its own.
class PackedJson {
 public:
  virtual ~PackedJson() = default;
  // Writes the member's JSON in the layout of `out`, exactly as the value
  // tree of to_json() would be written.
  virtual void write(json::Out out) const = 0;
  virtual JsonValue to_json() const = 0;
};

// A declared record (RecordTraits) held as a packed member.
template <class R>
class PackedRecord final : public PackedJson {
 public:
  explicit PackedRecord(R record) : record_(std::move(record)) {}
  void write(json::Out out) const override { json::write_record(out, record_); }
  JsonValue to_json() const override { return json::record_to_value(record_); }
  const R& record() const { return record_; }

 private:
  R record_;
};

// While one is alive, TraceMetadata::write on this thread leaves out the
// member `key`, which the writer of a store row writes beside the trace
// (StoredTrace::write_row_json). Scopes nest; the innermost holds.
class MetadataMemberApart {
 public:
  explicit MetadataMemberApart(std::string_view key);
  ~MetadataMemberApart();
  MetadataMemberApart(const MetadataMemberApart&) = delete;
  MetadataMemberApart& operator=(const MetadataMemberApart&) = delete;

 private:
  std::optional<std::string_view> outer_;
};

// The generic members are the std::map this derives from, so the usual map
// calls (find, at, count, iteration) reach them. The packed members are
// reached through packed(), member_value() and to_json(). A packed member
// shadows a generic member of the same key; operator[] on a packed key first
// turns the packed member into a generic one, so writing through it works.
class TraceMetadata : public JsonObject {
 public:
  TraceMetadata() = default;
  TraceMetadata(JsonObject members) : JsonObject(std::move(members)) {}  // NOLINT: implicit
  TraceMetadata(std::initializer_list<JsonObject::value_type> members) : JsonObject(members) {}

  template <class K>
  JsonValue& operator[](K&& key) {
    unpack(std::string_view(key));
    return JsonObject::operator[](std::forward<K>(key));
  }

  // Stores `value` under `key`, in place of any member of that key.
  void put_packed(std::string key, std::shared_ptr<const PackedJson> value);
  // The packed member of `key`, or null.
  const PackedJson* packed(std::string_view key) const;
  // The same as a shared handle, to move the member into other metadata.
  std::shared_ptr<const PackedJson> packed_shared(std::string_view key) const;
  // The record of type R packed under `key`, or null (absent, not packed or
  // of another type).
  template <class R>
  const R* packed_record(std::string_view key) const {
    const auto* p = dynamic_cast<const PackedRecord<R>*>(packed(key));
    return p == nullptr ? nullptr : &p->record();
  }

  // The JSON of the member `key`, packed or not; none when absent.
  std::optional<JsonValue> member_value(std::string_view key) const;
  // The whole metadata as one JSON object, packed members materialised.
  JsonObject to_json() const;

  bool empty() const { return JsonObject::empty() && packed_.empty(); }
  void clear() {
    JsonObject::clear();
    packed_.clear();
  }

  // Writes the object: packed members in their key's place.
  void write(json::Out out) const;

  // Equal when their JSON objects are equal.
  friend bool operator==(const TraceMetadata& a, const TraceMetadata& b);
  friend bool operator==(const TraceMetadata& a, const JsonObject& b);

 private:
  // Turns the packed member `key`, if any, into a generic member.
  void unpack(std::string_view key);

  // Ascending by key; shared with copies of the trace.
  std::vector<std::pair<std::string, std::shared_ptr<const PackedJson>>> packed_;
};

}  // namespace kf

namespace kf::json {

// Read as a plain JSON object; written with its packed members.
template <>
struct Codec<TraceMetadata> {
  static Status read(Reader& r, TraceMetadata& v) {
    v.clear();
    return Codec<JsonObject>::read(r, v);
  }
  static void write(Out o, const TraceMetadata& v) { v.write(o); }
  static JsonValue to_value(const TraceMetadata& v) { return JsonValue(v.to_json()); }
};

}  // namespace kf::json
