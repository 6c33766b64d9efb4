// Result record of the sycophancy and hedging metric (SHL): the share of
// sentences that open with a preamble phrase or pile up hedges (lower is
// better). Its JSON forms come from the declaration below; every key is
// required and always written.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct ShlResult {
  double score = 0.0;  // flagged over all sentences, capped at 1, unrounded
  std::uint64_t flagged_sentences = 0;
  std::uint64_t total_sentences = 0;
  bool pass = false;  // score strictly under the target
  double target = 0.0;

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(ShlResult);

  friend bool operator==(const ShlResult&, const ShlResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(ShlResult, KF_REQUIRED(score), KF_REQUIRED(flagged_sentences),
               KF_REQUIRED(total_sentences), KF_REQUIRED(pass), KF_REQUIRED(target));

}  // namespace kf::json
