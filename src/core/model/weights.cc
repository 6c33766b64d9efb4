#include "core/model/weights.h"

namespace kf {

KF_JSON_RECORD_DEFINE(Weights)

}  // namespace kf
