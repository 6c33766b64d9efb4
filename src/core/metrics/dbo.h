// Decision optimality (DBO): whether the agent chose its tools the way its
// cheapest comparable earlier run did. With at least ten similar earlier runs
// every tool step is judged against the lowest-token one; with less history a
// cold-start score is built from the run alone (variety, repetition, success).
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <set>
#include <span>
#include <string_view>

#include "core/metrics/historical_sequence.h"
#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/dbo_result.h"

namespace kf {

inline constexpr double kDboTarget = metric::Dbo::info.target;
// Similar earlier runs needed before they replace the cold-start score.
inline constexpr std::size_t kDboMinSimilarHistories = 10;

// Distinct tool names, compared exactly (case-sensitive, untrimmed).
using ToolSet = std::set<std::string_view>;

// Whether `history` resembles a run with `trace_tools`: its tools list is not
// empty and the Jaccard similarity of the two tool sets is strictly above 0.5.
bool is_similar_history(const ToolSet& trace_tools, const HistoricalSequence& history);

// The score without history, in [0.5, 0.9] (1 without tool steps):
// 0.2 * distinct/n + 0.3 * (1 - repeats/n) + 0.5 * successes/n over the n
// steps that carry a tool_name, keyed by tool_name and compact tool_params.
double dbo_cold_start_score(const Trace& trace);

// The DBO result of the trace against `histories` (the caller's order; may be
// empty). Only steps with a tool_name take part. Never fails.
DboResult compute_dbo(const Trace& trace, std::span<const HistoricalSequence> histories);

}  // namespace kf
