// The plain-text audit report: header, TAS block, metric table with PASS/FAIL,
// diagnostics, per-step annotations, optimal path, fixes, anomalies, path
// entropy, savings, instruction adherence, per-agent rows and the one-line
// summary, in that fixed order. Widths count characters, never cut a value;
// fixed decimals round the exact binary value, ties to even.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/model/report.h"

namespace kf {

// The report text of `report`. Never fails.
std::string render_text_report(const TraceReport& report);

// "{from}→{to}" for each pair, in list order.
std::vector<std::string> format_step_pairs(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs);

}  // namespace kf
