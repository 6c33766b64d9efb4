// One earlier run of the same agent, as the decision optimality metric sees
// it: the tool names it called, in step order, and the tokens it spent. The
// callers build these from the store's history and pass them to an analysis.
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kf {

struct HistoricalSequence {
  std::vector<std::string> tools;  // tool_name of each tool step, in step order
  std::uint32_t total_tokens = 0;

  friend bool operator==(const HistoricalSequence&, const HistoricalSequence&) = default;
};

}  // namespace kf
