#include "core/model/ingest_quality.h"

namespace kf {

KF_JSON_RECORD_DEFINE(IngestQuality)

}  // namespace kf
