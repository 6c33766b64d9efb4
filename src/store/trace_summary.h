// One flat row per stored trace, for listings, dashboards and the token
// baseline: the trace's identity and size and, when the row has a report,
// its TAS, upper-case grade and tokens saved. Written as JSON with every key
// (absent values as null); there is no reader. The store keeps one beside
// each row (table trace_summaries), written when the row is.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/model/stored_trace.h"

namespace kf {

// The fields of a summary row that the aggregates take (agent_stats.h,
// dashboard_stats.h), as views valid while their texts are.
struct SummaryFigures {
  std::string_view agent_name;
  std::string_view stored_at;
  std::uint32_t total_tokens = 0;
  std::optional<double> tas_score;
  std::optional<std::uint32_t> tokens_saved;
};

struct TraceSummary {
  std::string trace_id;
  std::string agent_name;
  std::string framework;
  std::uint64_t total_steps = 0;
  std::uint32_t total_tokens = 0;
  // The three report fields are present together, exactly when the row has
  // a report.
  std::optional<double> tas_score;
  // "EXCELLENT", "GOOD", "FAIR" or "POOR" (the display form of the grade).
  std::optional<std::string> grade;
  std::string stored_at;
  std::optional<std::uint32_t> tokens_saved;

  // The summary of a stored row; cannot fail.
  static TraceSummary from_stored(const StoredTrace& stored);

  // Views into this row's texts.
  SummaryFigures figures() const {
    return {agent_name, stored_at, total_tokens, tas_score, tokens_saved};
  }

  void write_json(std::string& out) const;
  void write_json_pretty(std::string& out, int level = 0) const;
  JsonValue to_json_value() const;

  friend bool operator==(const TraceSummary&, const TraceSummary&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(TraceSummary, KF_REQUIRED(trace_id), KF_REQUIRED(agent_name), KF_REQUIRED(framework),
               KF_REQUIRED(total_steps), KF_REQUIRED(total_tokens), KF_OPTIONAL(tas_score),
               KF_OPTIONAL(grade), KF_REQUIRED(stored_at), KF_OPTIONAL(tokens_saved));

}  // namespace kf::json
