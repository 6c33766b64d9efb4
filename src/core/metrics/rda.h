// Reasoning depth (RDA): how close the run's step count comes to the count
// its task needs, the historical median when given, else a figure for the
// task's complexity class. Over- and under-reasoning both lose points.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/rda_result.h"

namespace kf {

// Expected steps per class, in the order of Complexity.
inline constexpr std::array<double, 4> RDA_EXPECTED_STEPS = {1.5, 4.0, 8.0, 12.0};

// Substrings of the lower-cased first step content; blanks are part of them.
inline constexpr std::array<std::string_view, 18> COMPLEX_TASK_KEYWORDS = {
    "if ",        "compare",     "analyse",  "analyze",  "evaluate",     "decide",
    "multiple",   "conditional", "based on", "contrast", "investigate",  "research",
    "coordinate", "diagnose",    "optimise", "optimize", "step by step", "plan"};
inline constexpr std::array<std::string_view, 12> SIMPLE_TASK_KEYWORDS = {
    "what is", "get me",    "show me",  "list ",  "find ",  "lookup",
    "fetch ",  "retrieve ", "display ", "check ", "what's", "show the"};

inline constexpr double kRdaTarget = metric::Rda::info.target;

// The task's class, from the wording of the first step (its byte length and
// keywords of its full lower-case form) and the number of distinct
// tool_name values over all steps.
Complexity classify_complexity(const Trace& trace);

// The depth result: H = max(0, 1 − |A − E| ÷ max(E, A)) for A steps and E
// expected steps (0 without steps), three decimals; pass when the unrounded
// H is at least 0.75. The class is reported also when a median is given.
RdaResult compute_rda(const Trace& trace, std::optional<double> historical_median_steps);

}  // namespace kf
