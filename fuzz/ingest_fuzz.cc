// Fuzz target of trace ingest. Built once per reader: KF_FUZZ_FORMAT names
// the TraceFormat value handed to parse_trace (Auto, the default, runs
// detection and whichever reader it picks). Any input either fails with a
// message or yields a trace whose compact text reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/parse_trace.h"

#ifndef KF_FUZZ_FORMAT
#define KF_FUZZ_FORMAT Auto
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto trace = kf::parse_trace(text, kf::TraceFormat::KF_FUZZ_FORMAT);
  if (!trace) {
    if (trace.error().message().empty()) std::abort();
    return 0;
  }
  std::string compact;
  trace->write_json(compact);
  if (!kf::Trace::from_json_text(compact)) std::abort();
  return 0;
}
