// A similarity function for metric tests: each first text has a scripted
// score (0 when none is scripted), and every call is recorded in order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace kf::test
