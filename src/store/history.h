// The history questions about one agent's earlier runs, as pure functions
// over rows read from the store: the median step count, the median token
// total, the earlier tool sequences and the anomalies of a new report
// against the agent's earlier reports. An agent's rows are those whose trace
// has exactly that agent_name (byte for byte). AgentHistoryFold answers all
// of them from one pass over the rows, which is how an audit reads them.
// Thread-safety: pure functions; an AgentHistoryFold is a plain value.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metrics/historical_sequence.h"
#include "core/model/anomaly.h"
#include "core/model/stored_trace.h"
#include "core/model/tas_score.h"
#include "store/trace_summary.h"

namespace kf {

// The metrics of a report that anomaly detection compares, in key order; the
// keys are also the `metric` texts of the anomalies.
inline constexpr std::size_t kMetricVectorSize = 9;
inline constexpr std::array<std::string_view, kMetricVectorSize> kMetricVectorKeys = {
    "tas_score", "srr", "ldi", "tca", "tur", "cce", "rda", "isr", "dbo"};
using MetricVector = std::array<double, kMetricVectorSize>;

// Detection needs this many earlier reports.
inline constexpr std::size_t kMinAnomalyHistory = 5;
// The floor of a baseline's standard deviation.
inline constexpr double kBaselineStdFloor = 0.01;
// A value is anomalous when |z| is strictly above this.
inline constexpr double kAnomalyZThreshold = 2.0;
// The step median needs this many earlier traces.
inline constexpr std::size_t kMinStepHistory = 3;

// The nine values of a score: the TAS unchanged, then srr, ldi, tca, tur,
// cce, rda, isr and dbo each on its own scale (only srr's lower, tur's upper
// and ldi's and dbo's unit clamps apply; a NaN srr gives 0, a NaN tur 1).
MetricVector metric_vector(const TasScore& score);

// The metric vector of each of the agent's rows that has a report, in row
// order.
std::vector<MetricVector> agent_metric_history(const std::vector<StoredTrace>& rows,
                                               std::string_view agent);

// The upper median of the step counts of an agent's rows; none with fewer
// than 3.
std::optional<double> median_step_count(std::vector<std::uint64_t> step_counts);
// The median step count of the agent's rows; none with fewer than 3.
std::optional<double> median_step_count(const std::vector<StoredTrace>& rows,
                                        std::string_view agent);

// The median token total of the agent's summaries; none without any.
std::optional<std::uint32_t> median_token_total(const std::vector<TraceSummary>& rows,
                                                std::string_view agent);

// The tool_name of each step of `trace` that has one, in step order, and the
// trace's token total.
HistoricalSequence tool_sequence(const Trace& trace);
// One sequence per row of the agent, in row order (tool_sequence of each).
std::vector<HistoricalSequence> agent_tool_sequences(const std::vector<StoredTrace>& rows,
                                                     std::string_view agent);

// The anomalies of `current` against `history` (population mean and standard
// deviation per metric, the deviation floored at 0.01, |z| > 2), in key order;
// none with fewer than 5 history vectors. Value, mean and deviation are
// rounded to three decimals, z to two.
std::vector<Anomaly> find_anomalies(const std::vector<MetricVector>& history,
                                    const TasScore& current);

// Everything an audit asks about one agent's earlier runs.
struct AgentHistory {
  // The upper median token total of the agent's traces; none without any.
  std::optional<std::uint32_t> baseline_tokens;
  // The upper median step count of the agent's traces; none with fewer
  // than 3.
  std::optional<double> median_steps;
  // One tool sequence per trace of the agent, in row order.
  std::vector<HistoricalSequence> tool_sequences;
  // The metric vector of each of the agent's rows that has a report, in row
  // order: the baseline that find_anomalies compares a new report against.
  std::vector<MetricVector> metric_vectors;
};

// What the history questions take of one stored row; the store keeps it
// beside the row, so that an audit reads only its agent's rows and none of
// their texts.
struct HistoryFacts {
  // The trace's agent_name.
  std::string agent;
  // The trace's step count.
  std::uint64_t steps = 0;
  // Its tool names and token total (tool_sequence).
  HistoricalSequence sequence;
  // The metric vector of its report; none without one.
  std::optional<MetricVector> metrics;

  friend bool operator==(const HistoryFacts&, const HistoryFacts&) = default;
};

// The facts of a stored row.
HistoryFacts history_facts(const StoredTrace& row);

// Builds an agent's AgentHistory from rows handed over one at a time, so a
// read keeps only what the answers need, never the rows themselves.
class AgentHistoryFold {
 public:
  explicit AgentHistoryFold(std::string agent) : agent_(std::move(agent)) {}
  // Takes in `row` when its trace is the agent's; other rows change nothing.
  void add(const StoredTrace& row);
  // The same for a row's facts.
  void add(HistoryFacts&& row);
  // The answers over the rows taken in, in the order they came.
  AgentHistory finish() &&;

 private:
  std::string agent_;
  std::vector<std::uint64_t> step_counts_;
  std::vector<std::uint32_t> token_totals_;
  AgentHistory history_;
};

}  // namespace kf
