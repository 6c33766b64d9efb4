// A metric of the audited run whose value lies outside the baseline of the
// same agent's earlier audits (|z| > 2). The audit attaches the list to the
// report after the analysis; detection itself works on store history.
// Thread-safety: plain values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct Anomaly {
  // One of the baseline keys "tas_score", "srr", "ldi", "tca", "tur", "cce",
  // "rda", "isr", "dbo".
  std::string metric;
  double value = 0.0;
  double z_score = 0.0;
  double baseline_mean = 0.0;
  double baseline_std = 0.0;

  KF_JSON_RECORD_MEMBERS(Anomaly);
  static Result<std::vector<Anomaly>> read_json_list(json::Reader& r);

  friend bool operator==(const Anomaly&, const Anomaly&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(Anomaly, KF_REQUIRED(metric), KF_REQUIRED(value), KF_REQUIRED(z_score),
               KF_REQUIRED(baseline_mean), KF_REQUIRED(baseline_std));

}  // namespace kf::json
