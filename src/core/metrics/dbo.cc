#include "core/metrics/dbo.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text/format.h"

namespace kf {

namespace {

std::vector<const TraceStep*> tool_steps(const Trace& trace) {
  std::vector<const TraceStep*> out;
  for (const TraceStep& step : trace.steps) {
    if (step.tool_name) out.push_back(&step);
  }
  return out;
}

ToolSet history_tool_set(const HistoricalSequence& history) {
  return ToolSet(history.tools.begin(), history.tools.end());
}

// The distinct tool names of a history. A run calls a few tools many times,
// and an audit compares every earlier run of its agent, so the names are
// gathered by a linear look-up while they are few (no tree node each), and
// sorted once they are many.
std::vector<std::string_view> distinct_history_tools(const HistoricalSequence& history) {
  constexpr std::size_t kLinearLimit = 16;
  std::vector<std::string_view> out;
  for (const std::string& tool : history.tools) {
    const std::string_view name(tool);
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    if (out.size() == kLinearLimit) {
      out.assign(history.tools.begin(), history.tools.end());
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      return out;
    }
    out.push_back(name);
  }
  return out;
}

// A tool call's signature, the text of its tool name and, when it has
// parameters, ":" and their compact text: kept as the views it is joined
// from (a long trace's joined copies took megabytes) and compared as that
// text.
struct Signature {
  std::array<std::string_view, 3> parts;

  std::size_t size() const { return parts[0].size() + parts[1].size() + parts[2].size(); }
  // A hash of the joined text as the text before its first ":" and the text
  // after it, so that signatures of one text hash alike however the name
  // and the parameters split it; only a name holding ":" needs a copy.
  std::uint64_t hash() const {
    const std::hash<std::string_view> h;
    const std::string_view name = parts[0];
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) {
      const bool has_colon = !parts[1].empty();
      return h(name) * 0x9E3779B97F4A7C15ULL ^ (h(parts[2]) + (has_colon ? 1 : 0));
    }
    std::string after(name.substr(colon + 1));
    after.append(parts[1]).append(parts[2]);
    return h(name.substr(0, colon)) * 0x9E3779B97F4A7C15ULL ^ (h(after) + 1);
  }
  friend bool operator==(const Signature& a, const Signature& b) {
    if (a.size() != b.size()) return false;
    std::size_t i = 0, j = 0;
    std::string_view x = a.parts[0], y = b.parts[0];
    for (;;) {
      while (x.empty() && i + 1 < a.parts.size()) x = a.parts[++i];
      while (y.empty() && j + 1 < b.parts.size()) y = b.parts[++j];
      if (x.empty() || y.empty()) return x.empty() && y.empty();
      const std::size_t n = std::min(x.size(), y.size());
      if (x.substr(0, n) != y.substr(0, n)) return false;
      x.remove_prefix(n);
      y.remove_prefix(n);
    }
  }
};

// The number of distinct texts among the signatures, by an open-addressing
// table of their positions keyed by the joined text's hash: linear in the
// calls, where sorting views of three pieces cost a long trace far more.
std::size_t distinct_signatures(std::span<const Signature> signatures) {
  std::size_t capacity = 16;
  while (capacity < 2 * signatures.size()) capacity *= 2;
  const std::size_t mask = capacity - 1;
  std::vector<std::uint32_t> slots(capacity, 0);  // position + 1; zero marks an empty slot
  std::vector<std::uint64_t> hashes(signatures.size());
  std::size_t distinct = 0;
  for (std::size_t p = 0; p < signatures.size(); ++p) {
    const std::uint64_t hash = signatures[p].hash();
    hashes[p] = hash;
    for (std::size_t at = static_cast<std::size_t>(hash ^ (hash >> 29)) & mask;;
         at = (at + 1) & mask) {
      const std::uint32_t slot = slots[at];
      if (slot == 0) {
        slots[at] = static_cast<std::uint32_t>(p + 1);
        ++distinct;
        break;
      }
      if (hashes[slot - 1] == hash && signatures[slot - 1] == signatures[p]) break;
    }
  }
  return distinct;
}

// The reference run's total_tokens × 1.15, clamped to the u32 range and
// truncated (100 tokens give 114: 1.15 is not exact in binary).
std::uint32_t boost_cap(std::uint32_t reference_tokens) {
  const double cap = static_cast<double>(reference_tokens) * 1.15;
  return static_cast<std::uint32_t>(std::clamp(cap, 0.0, 4294967295.0));
}

}  // namespace

bool is_similar_history(const ToolSet& trace_tools, const HistoricalSequence& history) {
  if (history.tools.empty()) return false;
  const std::vector<std::string_view> tools = distinct_history_tools(history);
  std::size_t shared = 0;
  for (std::string_view tool : tools) shared += trace_tools.count(tool);
  const std::size_t all = trace_tools.size() + tools.size() - shared;
  if (all == 0) return false;
  return static_cast<double>(shared) / static_cast<double>(all) > 0.5;
}

double dbo_cold_start_score(const Trace& trace) {
  const std::vector<const TraceStep*> steps = tool_steps(trace);
  if (steps.empty()) return 1.0;
  // Only the number of distinct signatures matters.
  std::vector<Signature> signatures;
  signatures.reserve(steps.size());
  std::size_t successes = 0;
  for (const TraceStep* step : steps) {
    Signature signature{{*step->tool_name, "", ""}};
    if (step->tool_params) signature.parts = {*step->tool_name, ":", step->tool_params->compact()};
    signatures.push_back(signature);
    if (step->tool_success.value_or(true)) ++successes;
  }
  const std::size_t distinct_count = distinct_signatures(signatures);
  const double n = static_cast<double>(steps.size());
  const double distinct = static_cast<double>(distinct_count);
  const double repeats = n - distinct;
  const double e =
      0.2 * distinct / n + 0.3 * (1.0 - repeats / n) + 0.5 * static_cast<double>(successes) / n;
  return std::clamp(e, 0.5, 0.9);
}

DboResult compute_dbo(const Trace& trace, std::span<const HistoricalSequence> histories) {
  DboResult result;
  result.target = kDboTarget;
  const std::vector<const TraceStep*> steps = tool_steps(trace);
  if (steps.empty()) {
    result.score = 1.0;
    result.pass = true;
    return result;
  }

  ToolSet trace_tools;
  for (const TraceStep* step : steps) trace_tools.insert(*step->tool_name);
  std::size_t similar = 0;
  const HistoricalSequence* reference = nullptr;
  for (const HistoricalSequence& history : histories) {
    if (!is_similar_history(trace_tools, history)) continue;
    ++similar;
    if (reference == nullptr || history.total_tokens < reference->total_tokens) {
      reference = &history;
    }
  }

  if (similar < kDboMinSimilarHistories) {
    const double e = dbo_cold_start_score(trace);
    result.score = text::round_half_away(e, 3);
    result.pass = e >= kDboTarget;
    result.cold_start = true;
    return result;
  }

  const ToolSet reference_tools = history_tool_set(*reference);
  // A decision depends on its tool alone, so each tool's verdict and text
  // are made once and copied to its steps.
  struct Verdict {
    bool optimal = false;
    std::string reasoning;
  };
  std::unordered_map<std::string_view, Verdict> verdicts;
  result.decisions.reserve(steps.size());
  for (const TraceStep* step : steps) {
    const std::string_view tool = *step->tool_name;
    auto [it, fresh] = verdicts.try_emplace(tool);
    Verdict& verdict = it->second;
    if (fresh) {
      verdict.optimal = reference_tools.count(tool) != 0;
      verdict.reasoning =
          verdict.optimal
              ? fmt::format("{} is on the lowest-token historical path ({} tokens)", tool,
                            reference->total_tokens)
              : fmt::format("{} was not called in the lowest-token historical path", tool);
    }
    BranchDecision decision;
    decision.step_id = step->id;
    decision.was_optimal = verdict.optimal;
    decision.reasoning = verdict.reasoning;
    if (decision.was_optimal) ++result.optimal_selections;
    result.decisions.push_back(std::move(decision));
  }
  result.total_branch_points = result.decisions.size();

  double f = static_cast<double>(result.optimal_selections) /
             static_cast<double>(result.total_branch_points);
  // A run within 15 % of the reference's tokens earns a boost. Step tokens
  // are summed in 64 bits and saturated, never wrapped.
  if (total_tokens(trace) <= boost_cap(reference->total_tokens)) f = std::min(1.0, 0.7 * f + 0.3);
  result.score = text::round_half_away(f, 3);
  result.pass = f >= kDboTarget;
  return result;
}

}  // namespace kf
