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

KF_JSON_RECORD(AgentBreakdown, KF_REQUIRED(agent_id), KF_REQUIRED(total_steps),
               KF_REQUIRED(total_tokens), KF_REQUIRED(token_share_pct), KF_OPTIONAL(tas_score),
               KF_OPTIONAL(grade));

}  // namespace kf::json
