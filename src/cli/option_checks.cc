/*
 * Validates numeric options in a fixed order, finiteness before sign, and returns the first
 * refusal.
 */
#include "cli/option_checks.h"

#include <cmath>
#include <string>

#include "pipeline/audit_options.h"

namespace kf::cli {

Status check_price_option(std::string_view option, double value) {
  // Must precede the sign test: a NaN can carry a sign bit and would be reported as negative.
  if (auto st = check_finite_option(option, value); !st) return st;
  // -0 too: it would be shown as "$-0.00".
  if (std::signbit(value)) return fail(std::string(option) + " must not be negative");
  return {};
}

Status check_audit_options(std::optional<double> threshold, double cost_per_million) {
  if (auto st = check_finite_options(threshold, cost_per_million); !st) return st;
  return check_price_option("--cost-per-million", cost_per_million);
}

}  // namespace kf::cli
