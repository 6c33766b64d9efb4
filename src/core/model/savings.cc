#include "core/model/savings.h"

namespace kf {

KF_JSON_RECORD_DEFINE(SavingsEstimate)

std::size_t SavingsEstimate::match_field(std::string_view key) {
  return json::match_field<SavingsEstimate>(key);
}

}  // namespace kf
