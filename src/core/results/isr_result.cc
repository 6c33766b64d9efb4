/*
 * Generates the JSON members declared in the header for both ISR records.
 */
#include "core/results/isr_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(LowNoveltyStep)

KF_JSON_RECORD_DEFINE(IsrResult)

}  // namespace kf
