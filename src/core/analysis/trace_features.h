// Trace features: a small map of shape and observation statistics of a run,
// each in [0, 1] (tool-token share, observation compressibility, repeated
// calls and observations, length, reasoning runs, revisits, tool diversity,
// stale observations carried forward, context growth). Keys are kept in byte
// order; a key is left out when its precondition does not hold.
// Thread-safety: pure functions; the trace is only read.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/trace.h"

namespace kf {

// The features of `trace`; the empty map for a trace without steps.
std::map<std::string, double> compute_trace_features(const Trace& trace);

// The steps of type tool_call or with a tool_name, in trace order; the
// pointers refer into `steps`.
std::vector<const TraceStep*> tool_steps(std::span<const TraceStep> steps);

// 1.3 x the number of white-space separated words of `text`.
double estimate_text_tokens(std::string_view text);

}  // namespace kf
