// The fleet report of a batch audit: what is kept of each analysed trace, the
// aggregates over them (mean and upper median TAS, the recoverable tokens, the
// five weakest traces) and the report's text and JSON forms.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/json_value.h"

namespace kf::cli {

// What the batch keeps of one analysed trace.
struct FleetRow {
  std::string file;   // final path component, "?" when it is not UTF-8
  std::string grade;  // display form: EXCELLENT, GOOD, FAIR, POOR
  double tas = 0.0;   // unrounded
  std::uint64_t fixes = 0;
  std::uint32_t est_tokens_saved = 0;
};

struct FleetReport {
  std::uint64_t n_files = 0;
  std::vector<FleetRow> rows;                // input order
  std::vector<JsonValue> skipped;            // input order
  double mean_tas = 0.0;                     // unrounded
  double median_tas = 0.0;                   // the upper middle value, unrounded
  std::uint32_t total_est_tokens_saved = 0;  // saturates at the 32-bit maximum
  std::vector<FleetRow> worst;               // up to 5, lowest TAS first, ties in input order
};

// The aggregates over `rows` (at least one). TAS values are ordered by IEEE
// total order; the mean sums them in that order.
FleetReport build_fleet_report(std::uint64_t n_files, std::vector<FleetRow> rows,
                               std::vector<JsonValue> skipped);

// The final component of `path` when it is valid UTF-8, else "?".
std::string fleet_file_name(const std::string& path);

// The text form: title, separators of 60 "-", counts, mean and median, the
// token sum, the worst rows and, when files were skipped, one line for each
// with its reason. Every line ends with a line feed.
std::string render_fleet_text(const FleetReport& report);

// The JSON form (members in ascending byte order; mean and median rounded to
// one decimal, halves away from zero).
JsonValue fleet_report_json(const FleetReport& report);

}  // namespace kf::cli
