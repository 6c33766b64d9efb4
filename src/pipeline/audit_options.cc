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
  return std::max<std::uint64_t>(requested, 2);
}

Result<std::string> read_utf8_file(const std::string& path) {
  auto text = platform::read_file(path, kInputFileLimit);
  if (!text) return text;
  if (!text::is_valid_utf8(*text)) {
    // A compressed export is a common mistake: name it and the way out.
    if (text->starts_with("\x1f\x8b")) {
      return fail("the file is gzip-compressed, not JSON text: decompress it first (gunzip)");
    }
    return fail("stream did not contain valid UTF-8");
  }
  return text;
}

Result<std::string> read_input_file(const std::string& path) {
  return platform::read_file(path, kInputFileLimit);
}

std::optional<std::string> weights_path(const std::optional<std::string>& flag) {
  if (flag) return flag;
  return platform::get_env("KESTRELFIN_WEIGHTS");
}

Result<Weights> load_weights_file(const std::string& path) {
  auto text = read_utf8_file(path);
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
  auto text = read_utf8_file(path);
  if (!text) {
    return fail(Error::with_cause("Cannot read fixes file: " + path, std::move(text.error())));
  }
  return parse_fixes_text(*text, path);
}

AuditSettings audit_settings(std::optional<double> threshold, double cost_per_million,
                             const std::optional<std::string>& weights_flag) {
  AuditSettings out;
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
    if (auto st = check_finite_option("--threshold", *threshold); !st) return st;
  }
  return check_finite_option("--cost-per-million", cost_per_million);
}

}  // namespace kf
