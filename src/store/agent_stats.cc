#include "store/agent_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/text/format.h"

namespace kf {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

void AgentStatsFold::add(const SummaryFigures& row) {
  ++trace_count_;
  token_sum_ += static_cast<double>(row.total_tokens);
  if (row.tas_score) {
    const double tas = *row.tas_score;
    tas_sum_ += tas;
    ++tas_count_;
    // fmin and fmax pass over a NaN, keeping the other operand.
    min_tas_ = std::fmin(min_tas_, tas);
    max_tas_ = std::fmax(max_tas_, tas);
  }
  if (row.tokens_saved) tokens_saved_ = saturating_add(tokens_saved_, *row.tokens_saved);
}

std::optional<AgentStats> AgentStatsFold::finish(std::string name) const {
  if (trace_count_ == 0) return std::nullopt;
  AgentStats s;
  s.agent_name = std::move(name);
  s.trace_count = trace_count_;
  s.avg_tas =
      tas_count_ == 0 ? 0.0 : text::round_half_away(tas_sum_ / static_cast<double>(tas_count_), 1);
  s.avg_tokens = token_sum_ / static_cast<double>(trace_count_);
  s.min_tas = min_tas_;
  s.max_tas = max_tas_;
  s.total_tokens_saved = tokens_saved_;
  s.total_cost_saved_usd =
      static_cast<double>(tokens_saved_) * kSavingsUsdPerMillionTokens / 1000000.0;
  return s;
}

void AgentRankingFold::add(const SummaryFigures& row) {
  auto it = by_agent_.find(row.agent_name);
  if (it == by_agent_.end()) it = by_agent_.emplace(row.agent_name, AgentStatsFold()).first;
  it->second.add(row);
}

std::vector<AgentStats> AgentRankingFold::finish() const {
  // Each agent's rows were folded in row order, so every aggregate equals
  // the one over the whole list; the map hands the agents out in name order,
  // which the stable sort keeps for agents tied on avg_tas.
  std::vector<AgentStats> out;
  out.reserve(by_agent_.size());
  for (const auto& [name, fold] : by_agent_) {
    if (auto stats = fold.finish(name)) out.push_back(std::move(*stats));
  }
  // NaN sorts after every number, so the order stays a strict weak one.
  std::stable_sort(out.begin(), out.end(), [](const AgentStats& a, const AgentStats& b) {
    if (std::isnan(a.avg_tas)) return false;
    if (std::isnan(b.avg_tas)) return true;
    return a.avg_tas < b.avg_tas;
  });
  return out;
}

std::optional<AgentStats> aggregate_agent_stats(std::string_view name,
                                                const std::vector<TraceSummary>& rows) {
  AgentStatsFold fold;
  for (const auto& row : rows) {
    if (row.agent_name == name) fold.add(row.figures());
  }
  return fold.finish(std::string(name));
}

std::vector<AgentStats> rank_agents(const std::vector<TraceSummary>& rows) {
  AgentRankingFold fold;
  for (const auto& row : rows) fold.add(row.figures());
  return fold.finish();
}

void AgentStats::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void AgentStats::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue AgentStats::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
