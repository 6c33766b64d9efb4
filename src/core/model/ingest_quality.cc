#include "core/model/ingest_quality.h"

namespace kf {

KF_JSON_RECORD_DEFINE(IngestQuality)

std::size_t IngestQuality::match_field(std::string_view key) {
  return json::match_field<IngestQuality>(key);
}

}  // namespace kf
