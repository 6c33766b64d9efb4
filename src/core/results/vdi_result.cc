#include "core/results/vdi_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(VdiStepResult)

KF_JSON_RECORD_DEFINE(VdiResult)

std::size_t VdiResult::match_field(std::string_view key) {
  return json::match_field<VdiResult>(key);
}

}  // namespace kf
