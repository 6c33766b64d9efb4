/*
 * Supplies Anomaly's JSON code; a failed list read returns the error, not a partial list.
 */
#include "core/model/anomaly.h"

namespace kf {

KF_JSON_RECORD_DEFINE(Anomaly)

Result<std::vector<Anomaly>> Anomaly::read_json_list(json::Reader& r) {
  std::vector<Anomaly> list;
  if (auto s = json::Codec<std::vector<Anomaly>>::read(r, list); !s) return fail(s.error());
  return list;
}

}  // namespace kf
