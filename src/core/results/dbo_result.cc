/*
 * Defines the JSON members declared by the two branch-decision records.
 */
#include "core/results/dbo_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(BranchDecision)

KF_JSON_RECORD_DEFINE(DboResult)

}  // namespace kf
