#include "core/results/tur_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(TurResult)

}  // namespace kf
