// What one run of the audited trace would save if the optimal-path diff were
// followed: tokens, share, money per run and per month, latency. Carried in
// the report under "savings".
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct SavingsEstimate {
  std::uint32_t tokens_saved = 0;
  double reduction_pct = 0.0;
  double cost_saved_per_run_usd = 0.0;
  double monthly_savings_usd = 0.0;
  double latency_saved_seconds = 0.0;
  // Every writer leaves out monthly_runs when it is 0 and
  // monthly_runs_assumed when it is false; an absent key reads as that value.
  std::uint32_t monthly_runs = 0;
  bool monthly_runs_assumed = false;

  // The reader takes the object form, or an array of five to seven values.
  KF_JSON_RECORD_MEMBERS(SavingsEstimate);

  friend bool operator==(const SavingsEstimate&, const SavingsEstimate&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(SavingsEstimate, KF_REQUIRED(tokens_saved), KF_REQUIRED(reduction_pct),
               KF_REQUIRED(cost_saved_per_run_usd), KF_REQUIRED(monthly_savings_usd),
               KF_REQUIRED(latency_saved_seconds), KF_DEFAULTED(monthly_runs, Omit::WhenZero),
               KF_DEFAULTED(monthly_runs_assumed, Omit::WhenFalse));

}  // namespace kf::json
