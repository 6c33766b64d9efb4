// A table of values by text for the texts of one call: the keys are views of
// texts the caller keeps alive for the table's lifetime (a trace's step
// contents), so nothing is copied, and the open-addressing slots are sized
// once for the most keys the call can bring, so nothing is rehashed.
// Thread-safety: none; one table per call.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace kf {

// A hash of a text, eight bytes at a time, each chunk mixed in by a multiply
// and a shift. Only used to place keys; equality is always checked in full.
inline std::uint64_t text_table_hash(std::string_view s) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = s.size() * kMul;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, s.data() + i, sizeof chunk);
    h = (h ^ chunk) * kMul;
    h ^= h >> 29;
  }
  if (i < s.size()) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, s.data() + i, s.size() - i);
    h = (h ^ chunk) * kMul;
    h ^= h >> 29;
  }
  return h * kMul;
}

template <class V>
class TextTable {
 public:
  // A table for at most `max_keys` distinct keys.
  explicit TextTable(std::size_t max_keys)
      : slots_(std::bit_ceil(std::max<std::size_t>(16, 2 * max_keys)), 0) {
    entries_.reserve(max_keys);
  }

  // The value of `key`, made by `make()` when the key is new. The reference
  // stays valid until the table is destroyed.
  template <class Make>
  const V& get(std::string_view key, Make&& make) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>(text_table_hash(key) >> 20) & mask;;
         slot = (slot + 1) & mask) {
      const std::uint32_t held = slots_[slot];
      if (held == 0) {
        entries_.emplace_back(key, make());
        slots_[slot] = static_cast<std::uint32_t>(entries_.size());
        return entries_.back().second;
      }
      if (entries_[held - 1].first == key) return entries_[held - 1].second;
    }
  }

 private:
  std::vector<std::uint32_t> slots_;  // zero marks a free slot, else 1 + index into entries_
  std::vector<std::pair<std::string_view, V>> entries_;
};

}  // namespace kf
