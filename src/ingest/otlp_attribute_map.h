// The attributes of one span by key, for the many lookups of span conversion
// and token-usage reading: a key given more than once maps to its last value.
// Kept as a sorted array rather than a hash table, so keys chosen by a sender
// cannot degrade lookups (no hash flooding) and building it costs one sort.
// Thread-safety: borrows the span's attributes; read-only after building.
#pragma once

#include <string_view>
#include <vector>

#include "ingest/otlp_records.h"

namespace kf {

class AttributeMap {
 public:
  explicit AttributeMap(const std::vector<Attribute>& attributes);

  // The value of `key` (exact, case-sensitive), or null when absent.
  const AttributeValue* find(std::string_view key) const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string_view key;
    const AttributeValue* value;
  };
  std::vector<Entry> entries_;  // ascending by key, one entry per key
};

}  // namespace kf
