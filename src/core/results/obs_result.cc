#include "core/results/obs_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(ObsResult)

}  // namespace kf
