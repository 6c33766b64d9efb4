/*
 * Defines the SRR records' JSON members and gives Confidence its text.
 */
#include "core/results/srr_result.h"

namespace kf {

std::string_view as_str(Confidence c) { return json::enum_text(c); }

KF_JSON_RECORD_DEFINE(SrrRedundantPair)

KF_JSON_RECORD_DEFINE(SrrResult)

}  // namespace kf
