/*
 * Defines the JSON members declared by the two goal-advancement records.
 */
#include "core/results/gar_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(GarStepResult)

KF_JSON_RECORD_DEFINE(GarResult)

}  // namespace kf
