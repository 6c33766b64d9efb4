#include "store/dashboard_stats.h"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/text/format.h"

namespace kf {

void DashboardTotals::add(const SummaryFigures& row) {
  ++total_traces_;
  if (row.tas_score) {
    tas_sum_ += *row.tas_score;
    ++tas_count_;
  }
  if (row.tokens_saved) tokens_saved_ = saturating_add(tokens_saved_, *row.tokens_saved);
}

void DashboardTotals::finish(DashboardStats& d) const {
  d.total_traces = total_traces_;
  d.avg_tas = tas_count_ == 0
                  ? 0.0
                  : text::round_half_away(tas_sum_ / static_cast<double>(tas_count_), 1);
  d.total_tokens_saved = tokens_saved_;
  d.total_cost_saved_usd = text::round_half_away(
      static_cast<double>(tokens_saved_) * kSavingsUsdPerMillionTokens / 1000000.0, 2);
}

void DashboardFold::add(const TraceSummary& row) {
  totals_.add(row.figures());
  if (row.tas_score) {
    trend_.push_back(TasTrendPoint{row.stored_at, row.agent_name, *row.tas_score, row.total_tokens});
  }
  recent_.offer(row.stored_at, [&row](TraceSummary& kept) { kept = row; });
}

DashboardStats DashboardFold::finish(std::vector<AgentStats> agent_rankings) && {
  DashboardStats d;
  totals_.finish(d);
  d.total_agents = agent_rankings.size();
  d.agent_rankings = std::move(agent_rankings);
  // Rows are mostly stored in time order: then there is nothing to sort.
  const auto earlier = [](const TasTrendPoint& a, const TasTrendPoint& b) {
    return a.timestamp < b.timestamp;
  };
  if (!std::is_sorted(trend_.begin(), trend_.end(), earlier)) {
    std::stable_sort(trend_.begin(), trend_.end(), earlier);
  }
  d.tas_trend = std::move(trend_);
  d.recent_traces = std::move(recent_).take();
  return d;
}

void TrendTexts::add(std::string_view stored_at, std::string_view point_json) {
  const Point p{texts_.size(), point_json.size(), stamps_.size(), stored_at.size()};
  if (!points_.empty() && sorted_) {
    const Point& last = points_.back();
    sorted_ = !(stored_at < std::string_view(stamps_).substr(last.stamp_begin, last.stamp_size));
  }
  texts_ += point_json;
  stamps_ += stored_at;
  points_.push_back(p);
}

void TrendTexts::write_items(std::string& out) const {
  const auto text = [this](const Point& p) {
    return std::string_view(texts_).substr(p.text_begin, p.text_size);
  };
  if (sorted_) {
    // In order already: the texts as they were added, commas between.
    out.reserve(out.size() + texts_.size() + points_.size());
    for (std::size_t i = 0; i < points_.size(); ++i) {
      if (i != 0) out.push_back(',');
      out += text(points_[i]);
    }
    return;
  }
  std::vector<Point> order = points_;
  std::stable_sort(order.begin(), order.end(), [this](const Point& a, const Point& b) {
    const std::string_view stamps(stamps_);
    return stamps.substr(a.stamp_begin, a.stamp_size) < stamps.substr(b.stamp_begin, b.stamp_size);
  });
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += text(order[i]);
  }
}

void write_dashboard_json(const DashboardStats& head, const TrendTexts& trend, std::string& out) {
  // The trend is the record's last field, so head's text ends with its
  // empty array: the points go in before the closing brackets.
  constexpr auto& fields = json::RecordTraits<DashboardStats>::fields;
  constexpr std::size_t last = std::tuple_size_v<std::decay_t<decltype(fields)>> - 1;
  static_assert(std::get<last>(fields).member == &DashboardStats::tas_trend);
  head.write_json(out);
  out.resize(out.size() - 2);  // "]}"
  trend.write_items(out);
  out += "]}";
}

DashboardStats build_dashboard_stats(std::vector<TraceSummary> rows,
                                     std::vector<AgentStats> agent_rankings) {
  DashboardFold fold;
  for (const auto& row : rows) fold.add(row);
  return std::move(fold).finish(std::move(agent_rankings));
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
