/*
 * Defines the JSON members declared by the two carry-over records.
 */
#include "core/results/cce_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(ContextBloatStep)

KF_JSON_RECORD_DEFINE(CceResult)

}  // namespace kf
