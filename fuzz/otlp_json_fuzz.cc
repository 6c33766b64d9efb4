// Fuzz target of the OTLP JSON readers: any input either fails with a
// message or yields traces whose compact text reads back; the single-trace
// reader succeeds exactly when the batch reader finds a span.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/otlp_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto batch = kf::parse_otlp_json(text);
  auto single = kf::parse_otel_trace(text);
  if (!batch) {
    if (batch.error().message().empty() || single) std::abort();
    return 0;
  }
  if (batch->empty() != !single) std::abort();
  for (const kf::Trace& trace : *batch) {
    std::string compact;
    trace.write_json(compact);
    if (!kf::Trace::from_json_text(compact)) std::abort();
  }
  return 0;
}
