/*
 * Defines the JSON members declared by the two drift records.
 */
#include "core/results/csd_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(CsdStepResult)

KF_JSON_RECORD_DEFINE(CsdResult)

}  // namespace kf
