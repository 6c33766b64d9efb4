// How completely an input trace was ingested: the shares of steps without a
// token count and with placeholder content, the coverages that follow from
// them, a degraded flag and warnings. Carried in the run manifest.
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct IngestQuality {
  // The input format label the caller handed to the assessment.
  std::string format;
  double token_coverage = 0.0;
  double content_coverage = 0.0;
  std::uint64_t step_count = 0;
  // Shares as ratios from 0 to 1, not percentages.
  double zero_token_pct = 0.0;
  double placeholder_content_pct = 0.0;
  bool degraded = false;
  bool degraded_ingest = false;
  std::vector<std::string> warnings;

  // Only zero_token_pct, placeholder_content_pct and degraded are required,
  // so the reader's array form takes seven to nine values. Every writer
  // writes all nine keys.
  KF_JSON_RECORD_MEMBERS(IngestQuality);

  friend bool operator==(const IngestQuality&, const IngestQuality&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(IngestQuality, KF_DEFAULTED(format), KF_DEFAULTED(token_coverage),
               KF_DEFAULTED(content_coverage), KF_DEFAULTED(step_count),
               KF_REQUIRED(zero_token_pct), KF_REQUIRED(placeholder_content_pct),
               KF_REQUIRED(degraded), KF_DEFAULTED(degraded_ingest), KF_DEFAULTED(warnings));

}  // namespace kf::json
