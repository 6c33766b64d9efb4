// Instruction adherence: of the fix types that were addressed, how many
// improved (`IarResult`), with one `FixAdherence` entry per addressed type.
// Nothing in this program computes one; a report read from text or from the
// store carries a present result unchanged and the plain-text report prints
// it.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/model/fix.h"
#include "platform/error.h"

namespace kf {

struct FixAdherence {
  FixType fix_type = FixType::ToolSchema;
  bool improved = false;
  double before_score = 0.0;
  double after_score = 0.0;
  double delta = 0.0;

  KF_JSON_RECORD_MEMBERS(FixAdherence);

  friend bool operator==(const FixAdherence&, const FixAdherence&) = default;
};

struct IarResult {
  double score = 0.0;
  std::uint64_t addressed_count = 0;
  std::uint64_t improved_count = 0;
  std::vector<FixAdherence> fix_adherence;
  bool pass = false;
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(IarResult);

  friend bool operator==(const IarResult&, const IarResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(FixAdherence, KF_REQUIRED(fix_type), KF_REQUIRED(improved),
               KF_REQUIRED(before_score), KF_REQUIRED(after_score), KF_REQUIRED(delta));

KF_JSON_RECORD(IarResult, KF_REQUIRED(score), KF_REQUIRED(addressed_count),
               KF_REQUIRED(improved_count), KF_REQUIRED(fix_adherence), KF_REQUIRED(pass),
               KF_REQUIRED(target));

}  // namespace kf::json
