/*
 * Sorts views of a span's attributes by key, keeps the last value of a repeated key, and answers
 * lookups by binary search. Entries point into the caller's list, which must outlive the map
 * unchanged.
 */
#include "ingest/otlp_attribute_map.h"

#include <algorithm>

namespace kf {

AttributeMap::AttributeMap(const std::vector<Attribute>& attributes) {
  entries_.reserve(attributes.size());
  for (const Attribute& a : attributes) entries_.push_back({a.key, &a.value});
  const auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  // Stable, so the last of equal keys is the last occurrence in the list.
  std::stable_sort(entries_.begin(), entries_.end(), by_key);
  std::size_t out = 0;
  // Compacts in place, as out never passes i: keys a, a, b end as two entries, the second a
  // overwriting the first.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (out != 0 && entries_[out - 1].key == entries_[i].key) {
      entries_[out - 1] = entries_[i];
    } else {
      entries_[out++] = entries_[i];
    }
  }
  entries_.resize(out);
}

const AttributeValue* AttributeMap::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return it->value;
}

}  // namespace kf
