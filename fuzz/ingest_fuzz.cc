// Fuzz target of trace ingest: detection and every reader. Any input either
// fails with a message or yields a trace whose compact text reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/parse_trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto format : {kf::TraceFormat::Auto, kf::TraceFormat::Raw, kf::TraceFormat::ClaudeCode,
                      kf::TraceFormat::LangSmith, kf::TraceFormat::Langfuse}) {
    auto trace = kf::parse_trace(text, format);
    if (!trace) {
      if (trace.error().message().empty()) std::abort();
      continue;
    }
    std::string compact;
    trace->write_json(compact);
    if (!kf::Trace::from_json_text(compact)) std::abort();
  }
  return 0;
}
