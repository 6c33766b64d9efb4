/*
 * Splits a trace shared by several agents into one smaller trace per agent and scores each on its
 * own. Ids are collected in order of first appearance, and rows follow the order of the ids passed
 * in. Steps without an agent id belong to no row, so the rows' tokens can add up to less than the
 * whole trace.
 */
#include "core/analysis/agent_breakdown_builder.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/analysis/analyzer.h"
#include "core/analysis/tas.h"
#include "core/model/token_math.h"

namespace kf {

std::vector<std::string> collect_agent_ids(std::span<const TraceStep> steps) {
  std::vector<std::string> ids;
  // The views point into the steps, which do not move here; views into ids could dangle when that
  // vector grows.
  std::unordered_set<std::string_view> seen;
  for (const TraceStep& step : steps) {
    if (step.agent_id && seen.insert(*step.agent_id).second) ids.push_back(*step.agent_id);
  }
  return ids;
}

Trace agent_sub_trace(const Trace& trace, const std::string& agent_id) {
  Trace sub;
  sub.trace_id = trace.trace_id + "-" + agent_id;
  sub.agent_name = agent_id;
  sub.framework = trace.framework;
  const auto of_agent = [&agent_id](const TraceStep& step) {
    return step.agent_id && *step.agent_id == agent_id;
  };
  // Sized once: a list grown by doubling would hold up to twice the steps.
  sub.steps.reserve(
      static_cast<std::size_t>(std::count_if(trace.steps.begin(), trace.steps.end(), of_agent)));
  for (const TraceStep& step : trace.steps) {
    if (of_agent(step)) {
      sub.steps.push_back(step);
      sub.total_tokens = tokens::add(sub.total_tokens, step.tokens);
    }
  }
  sub.task_value_score = trace.task_value_score;
  sub.metadata = trace.metadata;
  return sub;
}

AgentBreakdown build_agent_breakdown(const std::string& agent_id, const Trace& trace,
                                     double total_tokens, const SimilarityFn& similarity,
                                     const AnalysisOptions& options) {
  Trace sub = agent_sub_trace(trace, agent_id);
  AgentBreakdown row;
  row.agent_id = agent_id;
  row.total_steps = sub.steps.size();
  row.total_tokens = sub.total_tokens;
  // Rounds to one decimal: 1 token of 3 gives 333.33, then 333, then 33.3. The floor of 1.0 avoids
  // dividing by zero for a trace without tokens.
  row.token_share_pct =
      std::round(static_cast<double>(sub.total_tokens) / std::max(total_tokens, 1.0) * 1000.0) /
      10.0;
  // Such a row keeps its counts and share, while its score and grade stay at their defaults.
  if (sub.steps.size() < kAgentScoreMinSteps) return row;

  // Only the sub-analysis's score reaches the row, so the stages after the
  // TAS (diff, fixes, summaries, features, grounding) are not run for it.
  Result<TasScore> score = score_trace(sub, similarity, options);
  // A failed score costs only this row's score and grade; the other agents' rows are still built.
  if (!score) return row;
  row.total_steps = sub.steps.size();
  row.total_tokens = kf::total_tokens(sub);
  row.tas_score = score->score;
  row.grade = std::string(display(score->grade));
  return row;
}

std::vector<AgentBreakdown> build_agent_breakdowns(const std::vector<std::string>& agent_ids,
                                                   const Trace& trace, double total_tokens,
                                                   const SimilarityFn& similarity,
                                                   const AnalysisOptions& options) {
  std::vector<AgentBreakdown> rows;
  rows.reserve(agent_ids.size());
  for (const std::string& id : agent_ids) {
    rows.push_back(build_agent_breakdown(id, trace, total_tokens, similarity, options));
  }
  return rows;
}

}  // namespace kf
