/*
 * Defines the JSON members declared by the two compression records.
 */
#include "core/results/ccr_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(CcrStepResult)

KF_JSON_RECORD_DEFINE(CcrResult)

}  // namespace kf
