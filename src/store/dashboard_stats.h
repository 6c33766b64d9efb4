// The dashboard aggregates of the whole store: totals, the agent ranking, the
// newest rows and the TAS trend, folded from the summary rows and the agent
// ranking that the store reads. Pure; the store's dashboard_stats feeds it.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "store/agent_stats.h"
#include "store/trace_summary.h"

namespace kf {

// How many rows recent_traces keeps.
inline constexpr std::size_t kRecentTraceCount = 20;

// One point of the TAS trend: a scored row.
struct TasTrendPoint {
  std::string timestamp;  // the row's stored_at
  std::string agent_name;
  double tas_score = 0.0;
  std::uint32_t tokens = 0;  // the row's total_tokens

  void write_json(std::string& out) const;
  void write_json_pretty(std::string& out, int level = 0) const;
  JsonValue to_json_value() const;

  friend bool operator==(const TasTrendPoint&, const TasTrendPoint&) = default;
};

struct DashboardStats {
  std::uint64_t total_traces = 0;
  std::uint64_t total_agents = 0;  // entries of agent_rankings
  double avg_tas = 0.0;            // one decimal; 0 when no row has a TAS
  std::uint32_t total_tokens_saved = 0;  // saturates at 4294967295
  double total_cost_saved_usd = 0.0;     // two decimals
  std::vector<AgentStats> agent_rankings;
  // At most 20 rows, greatest stored_at first.
  std::vector<TraceSummary> recent_traces;
  // Every scored row, smallest stored_at first.
  std::vector<TasTrendPoint> tas_trend;

  void write_json(std::string& out) const;
  void write_json_pretty(std::string& out, int level = 0) const;
  JsonValue to_json_value() const;

  friend bool operator==(const DashboardStats&, const DashboardStats&) = default;
};

// Folds the rows (in the store's order) and the ranking into the aggregates.
// The texts of stored_at are compared byte by byte; equal ones keep their
// row order in both lists. Cannot fail.
DashboardStats build_dashboard_stats(std::vector<TraceSummary> rows,
                                     std::vector<AgentStats> agent_rankings);

}  // namespace kf

namespace kf::json {

template <>
struct RecordTraits<TasTrendPoint> {
  static constexpr std::string_view name = "TasTrendPoint";
  static constexpr auto fields = std::make_tuple(
      required("timestamp", &TasTrendPoint::timestamp),
      required("agent_name", &TasTrendPoint::agent_name),
      required("tas_score", &TasTrendPoint::tas_score), required("tokens", &TasTrendPoint::tokens));
};

template <>
struct RecordTraits<DashboardStats> {
  static constexpr std::string_view name = "DashboardStats";
  static constexpr auto fields = std::make_tuple(
      required("total_traces", &DashboardStats::total_traces),
      required("total_agents", &DashboardStats::total_agents),
      required("avg_tas", &DashboardStats::avg_tas),
      required("total_tokens_saved", &DashboardStats::total_tokens_saved),
      required("total_cost_saved_usd", &DashboardStats::total_cost_saved_usd),
      required("agent_rankings", &DashboardStats::agent_rankings),
      required("recent_traces", &DashboardStats::recent_traces),
      required("tas_trend", &DashboardStats::tas_trend));
};

}  // namespace kf::json
