// One agent's aggregate over its stored traces (TAS average and range, token
// average, tokens and money saved), and the ranking of all agents by their
// average TAS. Pure functions over summary rows, and the folds behind them
// that take the rows one at a time (the store feeds those from its cursor);
// the store and the server use them.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "store/trace_summary.h"

namespace kf {

// The flat price of the savings figures: US dollars per million tokens.
inline constexpr double kSavingsUsdPerMillionTokens = 3.0;

struct AgentStats {
  std::string agent_name;
  std::uint64_t trace_count = 0;
  // Mean of the present TAS values, one decimal; 0 when none.
  double avg_tas = 0.0;
  // Token total of the agent's rows over trace_count, unrounded.
  double avg_tokens = 0.0;
  // +inf and -inf (written as null) when no row has a TAS.
  double min_tas = 0.0;
  double max_tas = 0.0;
  // Saturates at 4294967295.
  std::uint32_t total_tokens_saved = 0;
  // total_tokens_saved x 3 / 1000000, unrounded.
  double total_cost_saved_usd = 0.0;

  void write_json(std::string& out) const;
  void write_json_pretty(std::string& out, int level = 0) const;
  JsonValue to_json_value() const;

  friend bool operator==(const AgentStats&, const AgentStats&) = default;
};

// One agent's aggregate taking its rows one at a time, in row order.
class AgentStatsFold {
 public:
  void add(const SummaryFigures& row);
  // The aggregate of the rows added, named `name`; none when none was added.
  std::optional<AgentStats> finish(std::string name) const;

 private:
  std::uint64_t trace_count_ = 0;
  double tas_sum_ = 0.0;
  std::uint64_t tas_count_ = 0;
  double token_sum_ = 0.0;
  double min_tas_ = std::numeric_limits<double>::infinity();
  double max_tas_ = -std::numeric_limits<double>::infinity();
  std::uint32_t tokens_saved_ = 0;
};

// The ranking of rank_agents taking the rows one at a time, in row order.
class AgentRankingFold {
 public:
  void add(const SummaryFigures& row);
  std::vector<AgentStats> finish() const;

 private:
  // Byte order of the names, which breaks ties on avg_tas.
  std::map<std::string, AgentStatsFold, std::less<>> by_agent_;
};

// The aggregate of the rows whose agent_name is byte for byte `name`, or
// none when there is no such row. Cannot fail.
std::optional<AgentStats> aggregate_agent_stats(std::string_view name,
                                                const std::vector<TraceSummary>& rows);

// One AgentStats per distinct agent name, lowest avg_tas first; agents tied
// on avg_tas come in ascending byte order of their names.
std::vector<AgentStats> rank_agents(const std::vector<TraceSummary>& rows);

// Sum of 32-bit counts, held at 4294967295 instead of wrapping.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b);

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(AgentStats, KF_REQUIRED(agent_name), KF_REQUIRED(trace_count), KF_REQUIRED(avg_tas),
               KF_REQUIRED(avg_tokens), KF_REQUIRED(min_tas), KF_REQUIRED(max_tas),
               KF_REQUIRED(total_tokens_saved), KF_REQUIRED(total_cost_saved_usd));

}  // namespace kf::json
