/*
 * Keeps generic members in the base map and packed ones in a vector sorted by key, and presents
 * both as one JSON object. Lookups in the vector are binary searches, so insertion has to keep its
 * order, and write merges the two sequences relying on that order. Where both hold a key, the
 * packed member counts. MetadataMemberApart sets a thread-local key that write skips; to_json and
 * the comparisons take no notice of it.
 */
#include "core/model/trace_metadata.h"

#include <algorithm>

namespace kf {
namespace {

using PackedList = std::vector<std::pair<std::string, std::shared_ptr<const PackedJson>>>;

PackedList::const_iterator lower(const PackedList& list, std::string_view key) {
  return std::lower_bound(list.begin(), list.end(), key,
                          [](const auto& e, std::string_view k) { return e.first < k; });
}

// The member MetadataMemberApart leaves out on this thread, if any.
thread_local std::optional<std::string_view> t_member_apart;

}  // namespace

// Only a view of the key is kept, so its text must outlive the scope. The previous key is saved
// for the destructor to restore, which makes nesting work.
MetadataMemberApart::MetadataMemberApart(std::string_view key) : outer_(t_member_apart) {
  t_member_apart = key;
}

MetadataMemberApart::~MetadataMemberApart() { t_member_apart = outer_; }

void TraceMetadata::put_packed(std::string key, std::shared_ptr<const PackedJson> value) {
  // A generic member left here would be shadowed, yet still be found by the plain map calls.
  if (auto it = JsonObject::find(key); it != JsonObject::end()) JsonObject::erase(it);
  auto at = packed_.begin() + (lower(packed_, key) - packed_.cbegin());
  if (at != packed_.end() && at->first == key) {
    at->second = std::move(value);
  } else {
    packed_.emplace(at, std::move(key), std::move(value));
  }
}

const PackedJson* TraceMetadata::packed(std::string_view key) const {
  const auto it = lower(packed_, key);
  if (it == packed_.end() || it->first != key) return nullptr;
  return it->second.get();
}

std::shared_ptr<const PackedJson> TraceMetadata::packed_shared(std::string_view key) const {
  const auto it = lower(packed_, key);
  if (it == packed_.end() || it->first != key) return nullptr;
  return it->second;
}

void TraceMetadata::unpack(std::string_view key) {
  if (packed_.empty()) return;
  const auto it = lower(packed_, key);
  if (it == packed_.end() || it->first != key) return;
  // Value and name are taken out before the erase, which invalidates `it` and may release the last
  // handle on the record.
  JsonValue value = it->second->to_json();
  std::string name = it->first;
  packed_.erase(it);
  JsonObject::insert_or_assign(std::move(name), std::move(value));
}

std::optional<JsonValue> TraceMetadata::member_value(std::string_view key) const {
  if (const PackedJson* p = packed(key)) return p->to_json();
  if (auto it = JsonObject::find(key); it != JsonObject::end()) return it->second;
  return std::nullopt;
}

JsonObject TraceMetadata::to_json() const {
  JsonObject out = *this;
  for (const auto& [key, value] : packed_) out.insert_or_assign(key, value->to_json());
  return out;
}

void TraceMetadata::write(json::Out out) const {
  const std::optional<std::string_view> apart = t_member_apart;
  const auto kept = [&apart](std::string_view key) { return !apart || key != *apart; };
  json::ObjectWriter w(out);
  auto p = packed_.begin();
  for (const auto& [key, value] : static_cast<const JsonObject&>(*this)) {
    // Packed keys smaller than the generic one go first. With generic a, c and packed b, c, the
    // loop writes a, then b, skips the generic c, and the loop after it writes the packed c.
    while (p != packed_.end() && p->first < key) {
      if (kept(p->first)) p->second->write(w.key(p->first));
      ++p;
    }
    if (p != packed_.end() && p->first == key) continue;  // shadowed by the packed member
    if (kept(key)) json::write_value(w.key(key), value);
  }
  for (; p != packed_.end(); ++p) {
    if (kept(p->first)) p->second->write(w.key(p->first));
  }
  w.end();
}

bool operator==(const TraceMetadata& a, const TraceMetadata& b) {
  if (a.packed_.empty() && b.packed_.empty()) {
    return static_cast<const JsonObject&>(a) == static_cast<const JsonObject&>(b);
  }
  // Packed members compare by handle here, which spares building the JSON for copies of one trace.
  // Different handles can still hold equal JSON, so a mismatch is settled by to_json below.
  if (a.packed_ == b.packed_ &&
      static_cast<const JsonObject&>(a) == static_cast<const JsonObject&>(b)) {
    return true;  // the same shared records
  }
  return a.to_json() == b.to_json();
}

bool operator==(const TraceMetadata& a, const JsonObject& b) {
  if (a.packed_.empty()) return static_cast<const JsonObject&>(a) == b;
  return a.to_json() == b;
}

}  // namespace kf
