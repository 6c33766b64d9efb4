// The dashboard aggregates of the whole store: totals, the agent ranking, the
// newest rows and the TAS trend, folded from the summary rows and the agent
// ranking that the store reads, from a list or one row at a time (the pieces
// below), and written as JSON the same way as they are read
// (DashboardJsonWriter). Pure; the store's dashboard reads feed it.
// Thread-safety: plain values and pure functions.
#pragma once

#include <algorithm>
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
  std::uint64_t total_agents = 0;        // entries of agent_rankings
  double avg_tas = 0.0;                  // one decimal; 0 when no row has a TAS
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

// The totals of the dashboard, taking the rows one at a time in the
// store's order.
class DashboardTotals {
 public:
  void add(const SummaryFigures& row);
  // Sets total_traces, avg_tas, total_tokens_saved and total_cost_saved_usd.
  void finish(DashboardStats& d) const;

 private:
  std::uint64_t total_traces_ = 0;
  double tas_sum_ = 0.0;
  std::uint64_t tas_count_ = 0;
  std::uint32_t tokens_saved_ = 0;
};

// The newest rows, as the first kRecentTraceCount of a stable sort by
// descending stored_at, taking the rows one at a time in the store's order
// and keeping a Payload of each row it holds.
template <class Payload>
class NewestRows {
 public:
  // Offers a row stored at `stored_at`; `payload(Payload&)` fills the kept
  // value, and is called only when the row enters.
  template <class Fill>
  void offer(std::string_view stored_at, Fill&& payload) {
    // The row goes after every kept row stored at the same time or later;
    // once the list is full it enters only ahead of the last one, taking
    // that one's slot (and the room of its texts). Rows stored in time
    // order go first, at one comparison.
    const auto stamp = [this](std::size_t kept) {
      return std::string_view(slots_[kept].stored_at);
    };
    const bool full = slots_.size() == kRecentTraceCount;
    if (full && stored_at <= stamp(order_.back())) return;
    const auto at = static_cast<std::ptrdiff_t>(
        !order_.empty() && stamp(order_.front()) < stored_at
            ? 0
            : std::upper_bound(
                  order_.begin(), order_.end(), stored_at,
                  [&stamp](std::string_view t, std::size_t kept) { return stamp(kept) < t; }) -
                  order_.begin());
    std::size_t slot = slots_.size();
    if (full) {
      slot = order_.back();
      order_.pop_back();
    } else {
      slots_.emplace_back();
    }
    slots_[slot].stored_at.assign(stored_at);
    payload(slots_[slot].payload);
    order_.insert(order_.begin() + at, slot);
  }
  // The kept values, greatest stored_at first.
  std::vector<Payload> take() && {
    std::vector<Payload> out;
    out.reserve(order_.size());
    for (const std::size_t slot : order_) out.push_back(std::move(slots_[slot].payload));
    return out;
  }

 private:
  struct Slot {
    std::string stored_at;
    Payload payload{};
  };
  std::vector<Slot> slots_;         // in no order
  std::vector<std::size_t> order_;  // indices into slots_, greatest stored_at first
};

// The aggregates other than the ranking, taking the rows one at a time in
// the store's order; it keeps the trend points and the newest rows, not the
// rows themselves.
class DashboardFold {
 public:
  void add(const TraceSummary& row);
  // The aggregates of the rows added, with `agent_rankings` as the ranking.
  DashboardStats finish(std::vector<AgentStats> agent_rankings) &&;

 private:
  DashboardTotals totals_;
  NewestRows<TraceSummary> recent_;
  // In row order until finish sorts them.
  std::vector<TasTrendPoint> trend_;
};

// The dashboard's compact JSON, written while its rows are read: each
// scored row's trend point goes into `out` as its compact text (which the
// store keeps), and finish puts the rest of the record in front. Points of
// rows in time order (the usual case) need no sort.
class DashboardJsonWriter {
 public:
  // Writes into `out` (emptied), with room made for about `rows` points.
  DashboardJsonWriter(std::string& out, std::size_t rows);
  // The next scored row, in the store's order.
  void add_point(std::string_view stored_at, std::string_view point_json);
  // Completes `out`: `head` as DashboardStats::write_json writes it, with
  // the points (smallest stored_at first, ties in row order) as its
  // tas_trend; head's own must be empty.
  void finish(const DashboardStats& head) &&;

 private:
  struct Point {
    std::size_t text_begin, stamp_begin;
    std::uint32_t text_size, stamp_size;
  };
  std::string& out_;
  std::string stamps_;
  std::vector<Point> points_;
  bool sorted_ = true;
};

// Folds the rows (in the store's order) and the ranking into the aggregates.
// The texts of stored_at are compared byte by byte; equal ones keep their
// row order in both lists. Cannot fail.
DashboardStats build_dashboard_stats(std::vector<TraceSummary> rows,
                                     std::vector<AgentStats> agent_rankings);

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(TasTrendPoint, KF_REQUIRED(timestamp), KF_REQUIRED(agent_name),
               KF_REQUIRED(tas_score), KF_REQUIRED(tokens));

KF_JSON_RECORD(DashboardStats, KF_REQUIRED(total_traces), KF_REQUIRED(total_agents),
               KF_REQUIRED(avg_tas), KF_REQUIRED(total_tokens_saved),
               KF_REQUIRED(total_cost_saved_usd), KF_REQUIRED(agent_rankings),
               KF_REQUIRED(recent_traces), KF_REQUIRED(tas_trend));

}  // namespace kf::json
