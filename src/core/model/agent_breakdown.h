// One agent's share of a trace whose steps carry more than one agent id, with
// the score of that agent's steps audited as a trace of their own (only for
// agents with at least 5 steps whose audit succeeded).
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct AgentBreakdown {
  std::string agent_id;
  std::uint64_t total_steps = 0;
  std::uint32_t total_tokens = 0;
  double token_share_pct = 0.0;
  std::optional<double> tas_score;
  // The grade in upper case ("EXCELLENT" ...); plain text, not parsed as a
  // Grade on read.
  std::optional<std::string> grade;

  // The reader takes the object form, or an array of all six values.
  KF_JSON_RECORD_MEMBERS(AgentBreakdown);
  static Result<std::vector<AgentBreakdown>> read_json_list(json::Reader& r);

  friend bool operator==(const AgentBreakdown&, const AgentBreakdown&) = default;
};

}  // namespace kf

namespace kf::json {

template <>
struct RecordTraits<AgentBreakdown> {
  static constexpr std::string_view name = "AgentBreakdown";
  static constexpr auto fields = std::make_tuple(
      required("agent_id", &AgentBreakdown::agent_id),
      required("total_steps", &AgentBreakdown::total_steps),
      required("total_tokens", &AgentBreakdown::total_tokens),
      required("token_share_pct", &AgentBreakdown::token_share_pct),
      optional("tas_score", &AgentBreakdown::tas_score), optional("grade", &AgentBreakdown::grade));
};

}  // namespace kf::json
