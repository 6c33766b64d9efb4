// The optimize report: a one-screen Markdown summary of a context policy
// with its budget figures and one table row per decision.
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

#include "core/trice/policy.h"

namespace kf {

// "# TRICE optimize - {title}", the baseline, policy tokens and savings line
// (two decimals), the budget note when the budget is exceeded, and the table
// of decisions; every line ends with a line feed. Texts are inserted as they
// are, nothing escaped.
std::string render_trice_policy_markdown(std::string_view title, const TricePolicy& policy);

}  // namespace kf
