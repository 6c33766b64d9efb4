#include "core/model/manifest.h"

namespace kf {

KF_JSON_RECORD_DEFINE(RunManifest)

}  // namespace kf
