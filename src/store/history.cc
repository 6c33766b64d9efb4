/*
 * Reduces one agent's stored rows to medians, tool sequences and metric vectors, and tests a new
 * score against those vectors. The free functions each scan a whole list of rows, while
 * AgentHistoryFold gathers the same answers row by row: add turns a row into HistoryFacts and
 * files its parts, and finish takes the medians. find_anomalies then compares a score with the
 * gathered vectors, both sides having gone through metric_vector so that they share scales and
 * positions.
 */
#include "store/history.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/tas.h"
#include "core/text/format.h"

namespace kf {

// The order must match kMetricVectorKeys, because find_anomalies pairs values and names by index.
// An srr score of 25 becomes 0.75 and one of 130 is held at 0; a tur score of 0.35 becomes 0.5 and
// one of 0.9 is held at 1.
MetricVector metric_vector(const TasScore& s) {
  // fmax and fmin return the other operand for a NaN one.
  return {s.score,
          std::fmax(1.0 - s.srr.score / 100.0, 0.0),
          normalised_value<metric::Ldi>(s),
          s.tca.score / 100.0,
          std::fmin(s.tur.score / 0.7, 1.0),
          s.cce.score,
          s.rda.score,
          s.isr.score / 100.0,
          normalised_value<metric::Dbo>(s)};
}

namespace {

// The element at index n/2 of the ascending values: for an even count the
// upper of the two middle values, never their mean. None for no values.
template <class T>
std::optional<T> upper_median(std::vector<T> values) {
  // Without this, mid would be the end iterator and could not be dereferenced.
  if (values.empty()) return std::nullopt;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  // Only the element at mid needs its sorted place, so a full sort is not needed: 40, 10, 30, 20
  // gives index 2, hence 30. The reordering touches only this function's own copy.
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// The step count of each of the agent's rows, in row order.
std::vector<std::uint64_t> agent_history_values(const std::vector<StoredTrace>& rows,
                                                std::string_view agent) {
  std::vector<std::uint64_t> out;
  for (const auto& row : rows) {
    if (row.trace.agent_name == agent) out.push_back(row.trace.steps.size());
  }
  return out;
}

}  // namespace

std::vector<MetricVector> agent_metric_history(const std::vector<StoredTrace>& rows,
                                               std::string_view agent) {
  std::vector<MetricVector> out;
  for (const auto& row : rows) {
    // Rows without a report are skipped, so the result can be shorter than the agent's list of
    // rows.
    if (row.report && row.trace.agent_name == agent)
      out.push_back(metric_vector(row.report->score));
  }
  return out;
}

namespace {

// Element k (< 9) of every vector, in order.
std::vector<double> metric_history_column(const std::vector<MetricVector>& vectors, std::size_t k) {
  std::vector<double> out;
  out.reserve(vectors.size());
  for (const auto& v : vectors) out.push_back(v[k]);
  return out;
}

}  // namespace

std::optional<double> median_step_count(std::vector<std::uint64_t> step_counts) {
  // Also guarantees that upper_median has a value to dereference below.
  if (step_counts.size() < kMinStepHistory) return std::nullopt;
  return static_cast<double>(*upper_median(std::move(step_counts)));
}

std::optional<double> median_step_count(const std::vector<StoredTrace>& rows,
                                        std::string_view agent) {
  return median_step_count(agent_history_values(rows, agent));
}

std::optional<std::uint32_t> median_token_total(const std::vector<TraceSummary>& rows,
                                                std::string_view agent) {
  std::vector<std::uint32_t> values;
  for (const auto& row : rows) {
    if (row.agent_name == agent) values.push_back(row.total_tokens);
  }
  // Unlike the step median, this has no minimum count: a single row is its own median.
  return upper_median(std::move(values));
}

HistoricalSequence tool_sequence(const Trace& trace) {
  HistoricalSequence seq;
  for (const auto& step : trace.steps) {
    // Steps without a tool leave no gap, so positions here are not step indices; repeated tools
    // stay repeated.
    if (step.tool_name) seq.tools.push_back(*step.tool_name);
  }
  seq.total_tokens = total_tokens(trace);
  return seq;
}

std::vector<HistoricalSequence> agent_tool_sequences(const std::vector<StoredTrace>& rows,
                                                     std::string_view agent) {
  std::vector<HistoricalSequence> out;
  for (const auto& row : rows) {
    if (row.trace.agent_name == agent) out.push_back(tool_sequence(row.trace));
  }
  return out;
}

std::vector<Anomaly> find_anomalies(const std::vector<MetricVector>& history,
                                    const TasScore& current) {
  std::vector<Anomaly> out;
  if (history.size() < kMinAnomalyHistory) return out;
  const MetricVector now = metric_vector(current);
  const double n = static_cast<double>(history.size());
  for (std::size_t k = 0; k < kMetricVectorSize; ++k) {
    // Each metric is judged on its own, against its own mean and spread.
    const std::vector<double> column = metric_history_column(history, k);
    double sum = 0.0;
    for (double x : column) sum += x;
    const double mean = sum / n;
    double squares = 0.0;
    for (double x : column) squares += (x - mean) * (x - mean);
    // fmax turns a NaN deviation into the floor.
    const double std_dev = std::fmax(std::sqrt(squares / n), kBaselineStdFloor);
    // With a history of 70, 70, 70, 70 and 80 the mean is 72 and the deviation 4, so a new 82 has
    // z 2.5 and is reported, while 80 has exactly 2 and is not. For a history without spread, the
    // floor keeps this from dividing by zero.
    const double z = (now[k] - mean) / std_dev;
    // Negated so that a NaN z is skipped too. The absolute value lets drops count as well as
    // rises.
    if (!(std::fabs(z) > kAnomalyZThreshold)) continue;
    // Rounding happens only here, after the unrounded z was tested, so a z of 2.004 is reported as
    // 2.
    out.push_back(Anomaly{std::string(kMetricVectorKeys[k]), text::round_half_away(now[k], 3),
                          text::round_half_away(z, 2), text::round_half_away(mean, 3),
                          text::round_half_away(std_dev, 3)});
  }
  return out;
}

HistoryFacts history_facts(const StoredTrace& row) {
  HistoryFacts f;
  f.agent = row.trace.agent_name;
  f.steps = row.trace.steps.size();
  f.sequence = tool_sequence(row.trace);
  if (row.report) f.metrics = metric_vector(row.report->score);
  return f;
}

void AgentHistoryFold::add(const StoredTrace& row) {
  // Tested before the facts are built, so another agent's row costs no copies of its tool names.
  if (row.trace.agent_name != agent_) return;
  add(history_facts(row));
}

void AgentHistoryFold::add(HistoryFacts&& row) {
  // Repeated here because facts can also be handed over directly, without passing the check in the
  // other overload.
  if (row.agent != agent_) return;
  step_counts_.push_back(row.steps);
  // The total must be read before the next line moves the sequence away.
  token_totals_.push_back(row.sequence.total_tokens);
  history_.tool_sequences.push_back(std::move(row.sequence));
  // metric_vectors may therefore be shorter than tool_sequences and must not be indexed alongside
  // it.
  if (row.metrics) history_.metric_vectors.push_back(*row.metrics);
}

AgentHistory AgentHistoryFold::finish() && {
  // After two rows this is already set, while median_steps stays empty until the third.
  history_.baseline_tokens = upper_median(std::move(token_totals_));
  history_.median_steps = median_step_count(std::move(step_counts_));
  // A member is not moved implicitly on return, so without std::move the sequences and vectors
  // would be copied.
  return std::move(history_);
}

}  // namespace kf
