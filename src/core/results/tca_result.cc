/*
 * Generates the JSON members declared in the header for both TCA records.
 */
#include "core/results/tca_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(ToolMisfire)

KF_JSON_RECORD_DEFINE(TcaResult)

}  // namespace kf
