#include "core/results/agf_result.h"

namespace kf {

KF_JSON_RECORD_DEFINE(UngroundedLiteral)

KF_JSON_RECORD_DEFINE(AgfResult)

std::size_t AgfResult::match_field(std::string_view key) {
  return json::match_field<AgfResult>(key);
}

}  // namespace kf
