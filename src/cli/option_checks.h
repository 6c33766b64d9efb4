// Checks of option values that the parser's value kinds do not express,
// made by the commands before they read anything: a threshold must be a
// finite number, and a price (--cost-per-million, --input-cost,
// --output-cost) a finite number of at least 0, since a negative one turns
// every saving into a loss. A refused value is an error (exit 2) naming the
// option.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "platform/error.h"

namespace kf::cli {

// Refuses a price that is not finite ("{option} must be a finite number") or
// below 0, -0 included ("{option} must not be negative").
Status check_price_option(std::string_view option, double value);

// The options of audit: a non-finite --threshold, then --cost-per-million
// as check_price_option checks it.
Status check_audit_options(std::optional<double> threshold, double cost_per_million);

}  // namespace kf::cli
