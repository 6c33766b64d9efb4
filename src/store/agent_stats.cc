#include "store/agent_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/text/format.h"

namespace kf {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

namespace {

// The aggregate over `rows` (each a TraceSummary pointer or reference) whose
// agent_name is `name`, in their order.
template <class Rows, class Get>
std::optional<AgentStats> aggregate(std::string_view name, const Rows& rows, Get get) {
  AgentStats s;
  s.min_tas = std::numeric_limits<double>::infinity();
  s.max_tas = -std::numeric_limits<double>::infinity();
  double tas_sum = 0.0;
  std::uint64_t tas_count = 0;
  double token_sum = 0.0;
  for (const auto& item : rows) {
    const TraceSummary& row = get(item);
    if (row.agent_name != name) continue;
    ++s.trace_count;
    token_sum += static_cast<double>(row.total_tokens);
    if (row.tas_score) {
      const double tas = *row.tas_score;
      tas_sum += tas;
      ++tas_count;
      // fmin and fmax pass over a NaN, keeping the other operand.
      s.min_tas = std::fmin(s.min_tas, tas);
      s.max_tas = std::fmax(s.max_tas, tas);
    }
    if (row.tokens_saved) {
      s.total_tokens_saved = saturating_add(s.total_tokens_saved, *row.tokens_saved);
    }
  }
  if (s.trace_count == 0) return std::nullopt;
  s.agent_name = std::string(name);
  s.avg_tas = tas_count == 0
                  ? 0.0
                  : text::round_half_away(tas_sum / static_cast<double>(tas_count), 1);
  s.avg_tokens = token_sum / static_cast<double>(s.trace_count);
  s.total_cost_saved_usd =
      static_cast<double>(s.total_tokens_saved) * kSavingsUsdPerMillionTokens / 1000000.0;
  return s;
}

}  // namespace

std::optional<AgentStats> aggregate_agent_stats(std::string_view name,
                                                const std::vector<TraceSummary>& rows) {
  return aggregate(name, rows, [](const TraceSummary& r) -> const TraceSummary& { return r; });
}

std::vector<AgentStats> rank_agents(const std::vector<TraceSummary>& rows) {
  // Each agent's rows in row order, so every aggregate equals the one over
  // the whole list; the byte-ordered map makes agents tied on avg_tas come
  // out in name order through the stable sort.
  std::map<std::string_view, std::vector<const TraceSummary*>> by_agent;
  for (const auto& row : rows) by_agent[row.agent_name].push_back(&row);
  std::vector<AgentStats> out;
  out.reserve(by_agent.size());
  for (const auto& [name, group] : by_agent) {
    auto stats = aggregate(name, group, [](const TraceSummary* r) -> const TraceSummary& {
      return *r;
    });
    if (stats) out.push_back(std::move(*stats));
  }
  // NaN sorts after every number, so the order stays a strict weak one.
  std::stable_sort(out.begin(), out.end(), [](const AgentStats& a, const AgentStats& b) {
    if (std::isnan(a.avg_tas)) return false;
    if (std::isnan(b.avg_tas)) return true;
    return a.avg_tas < b.avg_tas;
  });
  return out;
}

void AgentStats::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void AgentStats::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue AgentStats::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
