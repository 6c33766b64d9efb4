/*
 * Generates the JSON members declared in the header for both VDI records.
 */
#include "core/results/vdi_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(VdiStepResult)

KF_JSON_RECORD_DEFINE(VdiResult)

}  // namespace kf
