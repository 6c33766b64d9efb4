#include "core/results/ccr_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(CcrStepResult)

std::size_t CcrStepResult::match_field(std::string_view key) {
  return json::match_field<CcrStepResult>(key);
}

KF_JSON_RECORD_DEFINE(CcrResult)

}  // namespace kf
