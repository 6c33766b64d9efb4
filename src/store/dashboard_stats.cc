/*
 * Folds summary rows into the dashboard's aggregates and writes its compact JSON. DashboardFold
 * passes each row to the totals, the trend and the newest rows, and its finish, called on an
 * expiring fold, moves the results out beside the ranking. DashboardJsonWriter works the other way
 * round: points go into the caller's string as they arrive, and finish puts the fields that
 * precede them in front. Both order points by stored_at with a stable sort, skipped when they
 * already came in order, so ties keep row order.
 */
#include "store/dashboard_stats.h"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/text/format.h"

namespace kf {

void DashboardTotals::add(const SummaryFigures& row) {
  ++total_traces_;
  // A row without a score still counts in total_traces but not in the average's divisor.
  if (row.tas_score) {
    tas_sum_ += *row.tas_score;
    ++tas_count_;
  }
  if (row.tokens_saved) tokens_saved_ = saturating_add(tokens_saved_, *row.tokens_saved);
}

void DashboardTotals::finish(DashboardStats& d) const {
  d.total_traces = total_traces_;
  // The zero test avoids 0/0, which would give NaN. Scores 80, 85.5 and 90.2 sum to 255.7, and a
  // third of that rounds to 85.2.
  d.avg_tas =
      tas_count_ == 0 ? 0.0 : text::round_half_away(tas_sum_ / static_cast<double>(tas_count_), 1);
  d.total_tokens_saved = tokens_saved_;
  // Derived from the saturated sum, so the cost stops growing once the token count does.
  d.total_cost_saved_usd = text::round_half_away(
      static_cast<double>(tokens_saved_) * kSavingsUsdPerMillionTokens / 1000000.0, 2);
}

void DashboardFold::add(const TraceSummary& row) {
  totals_.add(row.figures());
  if (row.tas_score) {
    trend_.push_back(
        TasTrendPoint{row.stored_at, row.agent_name, *row.tas_score, row.total_tokens});
  }
  recent_.offer(row.stored_at, [&row](TraceSummary& kept) { kept = row; });
}

DashboardStats DashboardFold::finish(std::vector<AgentStats> agent_rankings) && {
  DashboardStats d;
  totals_.finish(d);
  // Read before the move on the next line, which takes the entries away.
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

DashboardJsonWriter::DashboardJsonWriter(std::string& out, std::size_t rows) : out_(out) {
  // A point's text is its stored_at, its agent's name and two numbers in
  // about 60 bytes of keys and digits; room that is never written costs no
  // memory.
  out_.clear();
  out_.reserve(rows * 128 + 16384);
  stamps_.reserve(rows * 40);
  points_.reserve(rows);
}

void DashboardJsonWriter::add_point(std::string_view stored_at, std::string_view point_json) {
  // The comma goes in before the point's offset is taken, so no recorded range includes one: after
  // a first text of 50 bytes, the second begins at 51.
  if (!points_.empty()) {
    out_.push_back(',');
    const Point& last = points_.back();
    const std::string_view last_stamp =
        std::string_view(stamps_).substr(last.stamp_begin, last.stamp_size);
    // Comparing with the previous stamp alone is enough, and one step backwards clears the flag
    // for good. Equal stamps leave it set.
    sorted_ = sorted_ && !(stored_at < last_stamp);
  }
  // Offsets rather than views, because both strings may reallocate as they grow. They must be
  // taken before the appends below.
  points_.push_back(Point{out_.size(), stamps_.size(),
                          static_cast<std::uint32_t>(point_json.size()),
                          static_cast<std::uint32_t>(stored_at.size())});
  out_ += point_json;
  stamps_ += stored_at;
}

void DashboardJsonWriter::finish(const DashboardStats& head) && {
  // The trend is the record's last field, so head's text ends with its
  // empty array: the points go in before the closing brackets.
  constexpr auto& fields = json::RecordTraits<DashboardStats>::fields;
  constexpr std::size_t last = std::tuple_size_v<std::decay_t<decltype(fields)>> - 1;
  // Breaks the build if a field is ever declared after tas_trend, since finish would then cut and
  // close the wrong array.
  static_assert(std::get<last>(fields).member == &DashboardStats::tas_trend);
  std::string front;
  head.write_json(front);
  front.resize(front.size() - 2);  // "]}"
  if (sorted_) {
    out_.insert(0, front);
    out_ += "]}";
    return;
  }
  // Only the small records are sorted; the texts stay in place until they are copied once, in
  // final order.
  std::vector<Point> order = points_;
  std::stable_sort(order.begin(), order.end(), [this](const Point& a, const Point& b) {
    const std::string_view stamps(stamps_);
    return stamps.substr(a.stamp_begin, a.stamp_size) < stamps.substr(b.stamp_begin, b.stamp_size);
  });
  std::string sorted = std::move(front);
  sorted.reserve(sorted.size() + out_.size() + 2);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Commas are written afresh, as the copied ranges hold none.
    if (i != 0) sorted.push_back(',');
    sorted.append(out_, order[i].text_begin, order[i].text_size);
  }
  sorted += "]}";
  // out_ refers to the caller's string, so the result has to end up there.
  out_.swap(sorted);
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
