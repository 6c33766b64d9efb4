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

template <>
struct RecordTraits<IngestQuality> {
  static constexpr std::string_view name = "IngestQuality";
  static constexpr auto fields =
      std::make_tuple(defaulted("format", &IngestQuality::format),
                      defaulted("token_coverage", &IngestQuality::token_coverage),
                      defaulted("content_coverage", &IngestQuality::content_coverage),
                      defaulted("step_count", &IngestQuality::step_count),
                      required("zero_token_pct", &IngestQuality::zero_token_pct),
                      required("placeholder_content_pct", &IngestQuality::placeholder_content_pct),
                      required("degraded", &IngestQuality::degraded),
                      defaulted("degraded_ingest", &IngestQuality::degraded_ingest),
                      defaulted("warnings", &IngestQuality::warnings));
};

}  // namespace kf::json
