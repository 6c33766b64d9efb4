// Fuzz target of the evidence-bundle reader that verify uses: any bytes
// either fail to open as a zip archive, fail with a message, or give the
// bundle's faults or its members, each within the verifier's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive =
      kf::cli::BundleArchive::from_bytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!archive) {
    if (archive.error().message().empty()) std::abort();
    return 0;
  }
  auto bundle = kf::cli::read_evidence_bundle(*archive);
  if (!bundle) {
    if (bundle.error().message().empty()) std::abort();
    return 0;
  }
  if (bundle->report.size() > kf::cli::kReportMemberLimit) std::abort();
  if (bundle->trace.size() > kf::cli::kTraceMemberLimit) std::abort();
  for (const auto& fault : bundle->faults) {
    if (fault.kind == kf::cli::BundleFault::Kind::malformed_sums_line && fault.line == 0) {
      std::abort();
    }
  }
  return 0;
}
