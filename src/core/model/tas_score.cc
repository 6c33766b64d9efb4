#include "core/model/tas_score.h"

namespace kf {

KF_JSON_RECORD_DEFINE(TasScore)

}  // namespace kf
