#include "core/model/savings.h"

namespace kf {

KF_JSON_RECORD_DEFINE(SavingsEstimate)

}  // namespace kf
