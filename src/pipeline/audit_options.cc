/*
 * Prepares the inputs of an audit: step floor, weights, numeric options and settings.
 * audit_settings only records which weights file to use; the reading, parsing and validation
 * happen in load_weights_file, so a bad file does not fail while the settings are made. Nor does
 * audit_settings check its numbers: a caller that wants NaN refused calls check_finite_options
 * itself.
 */
#include "pipeline/audit_options.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/model/fixes_file.h"
#include "core/text/unicode.h"
#include "platform/env.h"
#include "platform/files.h"

namespace kf {

std::uint64_t effective_min_steps(std::uint64_t requested) {
  // The explicit type is needed because the literal 2 is an int. Requests of 0 or 1 become 2, and
  // 5 stays 5.
  return std::max<std::uint64_t>(requested, 2);
}

namespace {

// The weights file to read: `flag` when given, else KESTRELFIN_WEIGHTS when
// set (whatever its value, an empty one included), else none.
std::optional<std::string> weights_path(const std::optional<std::string>& flag) {
  // Presence decides, not content: an empty flag still wins over the environment.
  if (flag) return flag;
  return platform::get_env("KESTRELFIN_WEIGHTS");
}

}  // namespace

Result<Weights> load_weights_file(const std::string& path) {
  auto text = platform::read_utf8_file(path);
  if (!text) {
    return fail(Error::with_cause("Cannot read weights file: " + path, std::move(text.error())));
  }
  auto weights = Weights::from_json_text(*text);
  if (!weights) {
    return fail(Error::with_cause("Invalid weights JSON: " + path, std::move(weights.error())));
  }
  if (auto st = weights->validate(); !st) {
    return fail(Error::with_cause("Invalid weights in " + path, std::move(st.error())));
  }
  return weights;
}

Result<FixesFile> load_fixes_file(const std::string& path) {
  auto text = platform::read_utf8_file(path);
  if (!text) {
    return fail(Error::with_cause("Cannot read fixes file: " + path, std::move(text.error())));
  }
  // The parser's error is returned as it stands, without the wrapper a read failure gets.
  return parse_fixes_text(*text, path);
}

AuditSettings audit_settings(std::optional<double> threshold, double cost_per_million,
                             const std::optional<std::string>& weights_flag) {
  AuditSettings out;
  // An explicit 0 is kept; only an absent threshold takes the default.
  out.analysis.threshold = threshold.value_or(kDefaultTasThreshold);
  out.analysis.cost_per_million_tokens = cost_per_million;
  out.weights_file = weights_path(weights_flag);
  return out;
}

Status check_finite_option(std::string_view option, double value) {
  if (!std::isfinite(value)) return fail(std::string(option) + " must be a finite number");
  return {};
}

Status check_finite_options(std::optional<double> threshold, double cost_per_million) {
  if (threshold) {
    // When both values are bad, only the threshold is reported.
    if (auto st = check_finite_option("--threshold", *threshold); !st) return st;
  }
  return check_finite_option("--cost-per-million", cost_per_million);
}

}  // namespace kf
