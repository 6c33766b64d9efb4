// The fleet cost projection of the cost command: one row per analysed trace
// with its current and optimised cost per run, and the monthly and annual
// totals. It exists only to be printed as pretty JSON: there is no reader, no
// compact writer and no value tree.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_writer.h"

namespace kf {

struct CostProjectionRow {
  std::uint64_t agent_index = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t tokens_saved = 0;
  double waste_pct = 0.0;
  // Unrounded, so the text carries the float's full digits.
  double current_cost_per_run_usd = 0.0;
  double optimised_cost_per_run_usd = 0.0;

  void write_json_pretty(std::string& out, int level = 0) const;

  friend bool operator==(const CostProjectionRow&, const CostProjectionRow&) = default;
};

struct CostProjection {
  std::uint32_t runs_per_month = 0;
  double current_monthly_usd = 0.0;
  double optimised_monthly_usd = 0.0;
  double savings_monthly_usd = 0.0;
  double savings_annual_usd = 0.0;
  double overall_waste_pct = 0.0;
  // Absent when there are no rows; written as null then.
  std::optional<std::uint64_t> worst_offender_index;
  double worst_offender_waste_pct = 0.0;
  std::vector<CostProjectionRow> per_agent;

  // Appends the pretty object, its keys in field order.
  void write_json_pretty(std::string& out, int level = 0) const;

  friend bool operator==(const CostProjection&, const CostProjection&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(CostProjectionRow, KF_REQUIRED(agent_index), KF_REQUIRED(total_tokens),
               KF_REQUIRED(tokens_saved), KF_REQUIRED(waste_pct),
               KF_REQUIRED(current_cost_per_run_usd), KF_REQUIRED(optimised_cost_per_run_usd));

}  // namespace kf::json
