#include "core/results/shl_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(ShlResult)

}  // namespace kf
