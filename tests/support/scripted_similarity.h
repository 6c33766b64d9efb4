// Similarity fakes for metric tests: scripted scores by first text, and a
// backend that compares by handle and records what it is asked.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metrics/similarity.h"

namespace kf::test {

struct ScriptedSimilarity {
  std::map<std::string, double> by_text;
  std::vector<std::pair<std::string, std::string>>* calls;
  double operator()(std::string_view a, std::string_view b) const {
    calls->emplace_back(std::string(a), std::string(b));
    auto it = by_text.find(std::string(a));
    return it == by_text.end() ? 0.0 : it->second;
  }
};

// Compares by handle: each handed-over text is kept, and every comparison is
// recorded as its pair of texts. 1 for equal texts, 0.95 for texts of the
// same length, else 0.
class IndexedFake final : public IndexedSimilarity {
 public:
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::string>> by_handle;
  double similarity(std::string_view a, std::string_view b) override {
    return a == b ? 1.0 : a.size() == b.size() ? 0.95 : 0.0;
  }
  Handle index_text(std::string_view text) override {
    texts.emplace_back(text);
    return static_cast<Handle>(texts.size() - 1);
  }
  double similarity_of(Handle a, Handle b) override {
    if (a < first_held || b < first_held) ++forgotten_uses;
    by_handle.emplace_back(texts[a], texts[b]);
    return similarity(texts[a], texts[b]);
  }
  std::size_t held_texts() const override { return texts.size() - first_held; }
  void forget_texts() override {
    first_held = texts.size();
    ++forgets;
  }
  std::size_t first_held = 0;
  int forgets = 0;
  int forgotten_uses = 0;  // comparisons through a handle given before a forget
};

}  // namespace kf::test
