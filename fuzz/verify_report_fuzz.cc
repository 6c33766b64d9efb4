// Fuzz target of report verification: the input up to its first NUL byte is
// the report text, the rest the trace bytes. Any input either verifies or
// gives a verification error with a message; nothing crashes, and a report
// never verifies as signed unless its signature fields are present.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/model/report.h"
#include "ingest/json_access.h"
#include "pipeline/verify_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view report = input.substr(0, nul);
  const std::string_view trace =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  auto verified = kf::verify_report_against_trace(report, trace, std::nullopt);
  if (!verified) {
    if (verified.error().message().empty()) std::abort();
    return 0;
  }
  if (verified->is_signed) {
    auto parsed = kf::TraceReport::from_json_text(kf::ingest::skip_bom(report));
    if (!parsed || !parsed->manifest || !parsed->manifest->signature ||
        !parsed->manifest->signing_key_pub) {
      std::abort();
    }
  }
  return 0;
}
