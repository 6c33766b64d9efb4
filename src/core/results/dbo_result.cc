#include "core/results/dbo_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(BranchDecision)

KF_JSON_RECORD_DEFINE(DboResult)

std::size_t DboResult::match_field(std::string_view key) {
  return json::match_field<DboResult>(key);
}

}  // namespace kf
