// The parent links of the records of one trace export that name their parent
// by id (OTLP spans, Langfuse observations): each record's parent as its
// position among them, and marks on the ancestors of chosen records. Ids are
// whatever the sender wrote, so links may be missing, repeated or circular;
// both functions handle all three.
// Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kf::ingest {

// The position of a record without a parent among the records.
inline constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

// The parent of each of `n` records: the first record whose id (`id_of(i)`,
// a text or null) is the record's parent id (`parent_of(i)`, a text or
// null); kNoParent for a root, a parent not among the records, or a record
// naming itself.
template <class IdOf, class ParentOf>
std::vector<std::size_t> parent_positions(std::size_t n, IdOf&& id_of, ParentOf&& parent_of) {
  std::vector<std::pair<std::string_view, std::size_t>> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::string* id = id_of(i)) ids.emplace_back(*id, i);
  }
  std::stable_sort(ids.begin(), ids.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> parent(n, kNoParent);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string* p = parent_of(i);
    if (p == nullptr) continue;
    auto it = std::lower_bound(ids.begin(), ids.end(), std::string_view(*p),
                               [](const auto& e, std::string_view key) { return e.first < key; });
    if (it != ids.end() && it->first == *p && it->second != i) parent[i] = it->second;
  }
  return parent;
}

// Marks every ancestor of each record that `from` selects, up to the first
// one that `barrier` selects (left unmarked with its own ancestors); an
// ancestor already marked has had its ancestors marked, which also ends a
// parent cycle.
template <class From, class Barrier>
std::vector<bool> mark_ancestors(const std::vector<std::size_t>& parent, From&& from,
                                 Barrier&& barrier) {
  std::vector<bool> below(parent.size(), false);
  for (std::size_t i = 0; i < parent.size(); ++i) {
    if (!from(i)) continue;
    for (std::size_t p = parent[i]; p != kNoParent && p != i && !below[p] && !barrier(p);
         p = parent[p]) {
      below[p] = true;
    }
  }
  return below;
}

}  // namespace kf::ingest
