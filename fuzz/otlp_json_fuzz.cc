// Fuzz target of the OTLP JSON readers: any input either fails with a
// message or yields traces whose compact text reads back; the single-trace
// reader succeeds only when the batch reader finds a trace with steps, and
// always when that is the batch's only trace.
#include <algorithm>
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
  if (!single && single.error().message().empty()) std::abort();
  const bool any_steps = std::any_of(batch->begin(), batch->end(),
                                     [](const kf::Trace& t) { return !t.steps.empty(); });
  if (single && (!any_steps || single->steps.empty())) std::abort();
  if (!single && batch->size() == 1 && any_steps) std::abort();
  for (const kf::Trace& trace : *batch) {
    std::string compact;
    trace.write_json(compact);
    if (!kf::Trace::from_json_text(compact)) std::abort();
  }
  return 0;
}
