// Per-agent breakdown of a multi-agent trace: one row per distinct agent id
// with its steps, tokens and share of the run's tokens, and, for agents with
// at least 5 steps, the TAS and upper-case grade of its steps analysed as a
// trace of their own (a copy: nothing reaches the parent trace or report).
// Thread-safety: single-threaded; the similarity function is called only on
// the calling thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/metrics/similarity.h"
#include "core/model/agent_breakdown.h"
#include "core/model/trace.h"

namespace kf {

struct AnalysisOptions;

// Agents with fewer steps than this get no score of their own.
inline constexpr std::size_t kAgentScoreMinSteps = 5;

// The distinct agent_id values of `steps` in order of first appearance;
// steps without one are skipped; ids compare exactly (case-sensitive).
std::vector<std::string> collect_agent_ids(std::span<const TraceStep> steps);

// The steps of `agent_id` as a trace of their own: trace_id
// "{parent trace_id}-{agent_id}", agent_name the id, the parent's framework,
// metadata and task value, copies of the agent's steps (flags included) in
// trace order, and their token sum (saturated) as total_tokens.
Trace agent_sub_trace(const Trace& trace, const std::string& agent_id);

// The row of `agent_id`. `total_tokens` is the parent analysis's token total
// as a real number floored at 1. The sub-analysis uses `similarity` and
// `options` as the parent did; a failed sub-analysis leaves score and grade
// absent. Never fails.
AgentBreakdown build_agent_breakdown(const std::string& agent_id, const Trace& trace,
                                     double total_tokens, const SimilarityFn& similarity,
                                     const AnalysisOptions& options);

// One row per id of `agent_ids`, in that order.
std::vector<AgentBreakdown> build_agent_breakdowns(const std::vector<std::string>& agent_ids,
                                                   const Trace& trace, double total_tokens,
                                                   const SimilarityFn& similarity,
                                                   const AnalysisOptions& options);

}  // namespace kf
