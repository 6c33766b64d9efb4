#include "core/model/manifest.h"

namespace kf {

KF_JSON_RECORD_DEFINE(RunManifest)

std::size_t RunManifest::match_field(std::string_view key) {
  return json::match_field<RunManifest>(key);
}

}  // namespace kf
