// Result records of the context carry-over metric (CCE): how much of what the
// steps were given had already appeared earlier in the trace, with one entry
// per bloated step. Every key is required and always written.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct ContextBloatStep {
  std::uint32_t step_id = 0;
  double duplicate_pct = 0.0;  // whole percentage (57.0, not 0.57)
  std::uint32_t duplicate_tokens = 0;

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(ContextBloatStep);

  friend bool operator==(const ContextBloatStep&, const ContextBloatStep&) = default;
};

struct CceResult {
  double score = 0.0;  // 1 - duplicate / input tokens, three decimals
  std::uint32_t total_input_tokens = 0;
  std::uint32_t duplicate_tokens = 0;
  std::vector<ContextBloatStep> bloated_steps;
  bool pass = false;
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(CceResult);

  friend bool operator==(const CceResult&, const CceResult&) = default;
};

}  // namespace kf

namespace kf::json {

template <>
struct RecordTraits<ContextBloatStep> {
  static constexpr std::string_view name = "ContextBloatStep";
  static constexpr auto fields =
      std::make_tuple(required("step_id", &ContextBloatStep::step_id),
                      required("duplicate_pct", &ContextBloatStep::duplicate_pct),
                      required("duplicate_tokens", &ContextBloatStep::duplicate_tokens));
};

template <>
struct RecordTraits<CceResult> {
  static constexpr std::string_view name = "CceResult";
  static constexpr auto fields =
      std::make_tuple(required("score", &CceResult::score),
                      required("total_input_tokens", &CceResult::total_input_tokens),
                      required("duplicate_tokens", &CceResult::duplicate_tokens),
                      required("bloated_steps", &CceResult::bloated_steps),
                      required("pass", &CceResult::pass), required("target", &CceResult::target));
};

}  // namespace kf::json
