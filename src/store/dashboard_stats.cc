#include "store/dashboard_stats.h"

#include <algorithm>
#include <utility>

#include "core/text/format.h"

namespace kf {

DashboardStats build_dashboard_stats(std::vector<TraceSummary> rows,
                                     std::vector<AgentStats> agent_rankings) {
  DashboardStats d;
  d.total_traces = rows.size();
  d.total_agents = agent_rankings.size();
  d.agent_rankings = std::move(agent_rankings);

  double tas_sum = 0.0;
  std::uint64_t tas_count = 0;
  for (const auto& row : rows) {
    if (row.tas_score) {
      tas_sum += *row.tas_score;
      ++tas_count;
      d.tas_trend.push_back(
          TasTrendPoint{row.stored_at, row.agent_name, *row.tas_score, row.total_tokens});
    }
    if (row.tokens_saved) {
      d.total_tokens_saved = saturating_add(d.total_tokens_saved, *row.tokens_saved);
    }
  }
  d.avg_tas = tas_count == 0
                  ? 0.0
                  : text::round_half_away(tas_sum / static_cast<double>(tas_count), 1);
  d.total_cost_saved_usd = text::round_half_away(
      static_cast<double>(d.total_tokens_saved) * kSavingsUsdPerMillionTokens / 1000000.0, 2);

  std::stable_sort(d.tas_trend.begin(), d.tas_trend.end(),
                   [](const TasTrendPoint& a, const TasTrendPoint& b) {
                     return a.timestamp < b.timestamp;
                   });
  std::stable_sort(rows.begin(), rows.end(), [](const TraceSummary& a, const TraceSummary& b) {
    return b.stored_at < a.stored_at;
  });
  if (rows.size() > kRecentTraceCount) rows.resize(kRecentTraceCount);
  d.recent_traces = std::move(rows);
  return d;
}

void TasTrendPoint::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void TasTrendPoint::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue TasTrendPoint::to_json_value() const { return json::record_to_value(*this); }

void DashboardStats::write_json(std::string& out) const {
  json::write_record(json::Out{out}, *this);
}

void DashboardStats::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue DashboardStats::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
