/*
 * Matches failed tool calls with later calls of the same tool, then turns the matches into a score
 * and step flags. compute_tca first filters the trace down to its tool calls, so distances there
 * ignore steps of other types in between. annotate_tca_flags writes that result back onto the
 * steps by id. It must run before compute_tur for the misfires found here to count as waste there.
 */
#include "core/metrics/tca.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "core/metrics/step_text.h"
#include "core/model/token_math.h"
#include "core/text/format.h"

namespace kf {
namespace {

bool call_failed(const TraceStep& step) {
  // Either sign is enough: an error marks the call as failed even when tool_success is true.
  return step.tool_success == false || step.tool_error.has_value();
}

}  // namespace

std::vector<const TraceStep*> tool_call_steps(std::span<const TraceStep> steps) {
  std::vector<const TraceStep*> calls;
  for (const TraceStep& step : steps) {
    if (step.step_type == StepType::ToolCall) calls.push_back(&step);
  }
  return calls;
}

TcaResult compute_tca(const Trace& trace) {
  const auto calls = tool_call_steps(trace.steps);
  TcaResult result;
  result.total_tool_calls = calls.size();
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const TraceStep& call = *calls[k];
    if (!call_failed(call)) continue;
    const TraceStep* retry = nullptr;
    // For k = 2 this tries calls 3, 4 and 5 and takes the nearest match. That match may itself
    // have failed; it then gets its own misfire, and its tokens count in both.
    for (std::size_t r = k + 1; r < calls.size() && r <= k + kTcaRetryWindow; ++r) {
      if (calls[r]->tool_name == call.tool_name) {
        retry = calls[r];
        break;
      }
    }
    ToolMisfire misfire;
    misfire.failed_step = call.id;
    if (retry) misfire.retry_step = retry->id;
    misfire.tool_name = call.tool_name.value_or("");
    misfire.error = call.tool_error.to_optional();
    misfire.wasted_tokens = retry ? tokens::add(call.tokens, retry->tokens) : call.tokens;
    result.misfires.push_back(std::move(misfire));
  }
  // Cannot wrap below zero, as a call adds at most one misfire. One failure in 4 calls leaves 3, a
  // score of 75.0.
  result.successful_first_attempts = result.total_tool_calls - result.misfires.size();
  const double raw = calls.empty() ? 100.0
                                   : static_cast<double>(result.successful_first_attempts) /
                                         static_cast<double>(result.total_tool_calls) * 100.0;
  result.score = text::round_half_away(raw, 1);
  // Tested before rounding, so a score rounded up to the target does not pass.
  result.pass = raw >= kTcaTarget;
  result.target = kTcaTarget;
  return result;
}

void annotate_tca_flags(std::span<TraceStep> steps, const TcaResult& result) {
  const FirstStepIndex index(steps);
  for (const ToolMisfire& misfire : result.misfires) {
    if (const auto pos = index.find(misfire.failed_step)) {
      append_flag(steps[*pos], StepFlag::Misfire,
                  misfire.retry_step
                      ? fmt::format("wrong params for {}, retried at step {}", misfire.tool_name,
                                    *misfire.retry_step)
                      : fmt::format("{} failed; no same-tool retry (agent pivoted or abandoned)",
                                    misfire.tool_name));
    }
    if (!misfire.retry_step) continue;
    if (const auto pos = index.find(*misfire.retry_step)) {
      append_flag(steps[*pos], StepFlag::Retry,
                  fmt::format("correction of step {}", misfire.failed_step));
    }
  }
}

}  // namespace kf
