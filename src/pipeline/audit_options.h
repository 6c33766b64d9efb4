// The inputs every audit shares: the minimum-steps floor, the weights lookup
// (--weights, then KESTRELFIN_WEIGHTS, then the built-in set), the check of
// the numeric options, and the audit settings these make; and the fixes file that
// `apply` and `bench` read.
// Thread-safety: reads the environment and the file system; call from the
// command's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analyzer.h"
#include "core/model/fix.h"
#include "core/model/fixes_file.h"
#include "core/model/weights.h"
#include "pipeline/audit_trace.h"
#include "platform/error.h"

namespace kf {

// The minimum step count an audit enforces: max(requested, 2).
std::uint64_t effective_min_steps(std::uint64_t requested);

// Reads, parses and validates the weights file at `path`. Fails with
// "Cannot read weights file: {path}", "Invalid weights JSON: {path}" or
// "Invalid weights in {path}", each over its cause.
Result<Weights> load_weights_file(const std::string& path);

// Reads the fixes file at `path` (platform::read_utf8_file) and parses it
// (parse_fixes_text, core/model/fixes_file.h). A file that cannot be read
// fails with its cause under "Cannot read fixes file: {path}".
Result<FixesFile> load_fixes_file(const std::string& path);

// The settings of an audit with the given threshold (70 when not given),
// price and weights flag: the weights file is named (--weights, else KESTRELFIN_WEIGHTS) for
// the audit to read after its gate. Everything else is left at the
// settings' defaults.
AuditSettings audit_settings(std::optional<double> threshold, double cost_per_million,
                             const std::optional<std::string>& weights_flag);

// Refuses a value of the option `option` ("--regression-threshold") that is
// not a finite number: "{option} must be a finite number". A NaN would turn a
// gate off silently or make a price meaningless.
Status check_finite_option(std::string_view option, double value);

// Refuses a threshold or price that is not a finite number: "--threshold
// must be a finite number", "--cost-per-million must be a finite number".
Status check_finite_options(std::optional<double> threshold, double cost_per_million);

}  // namespace kf
