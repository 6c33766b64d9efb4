/*
 * Defines the JSON members that the two grounding records declare.
 */
#include "core/results/agf_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(UngroundedLiteral)

KF_JSON_RECORD_DEFINE(AgfResult)

}  // namespace kf
