// Fuzz target of the trace reader: any input either fails with a message or
// reads into a trace whose compact and pretty texts read back to the same
// compact text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/model/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto trace = kf::Trace::from_json_text(text);
  if (!trace) {
    if (trace.error().message().empty()) std::abort();
    return 0;
  }
  std::string compact;
  trace->write_json(compact);
  auto back = kf::Trace::from_json_text(compact);
  if (!back) std::abort();
  std::string again;
  back->write_json(again);
  if (again != compact) std::abort();

  std::string pretty;
  trace->write_json_pretty(pretty);
  auto from_pretty = kf::Trace::from_json_text(pretty);
  if (!from_pretty) std::abort();
  std::string again_pretty;
  from_pretty->write_json(again_pretty);
  if (again_pretty != compact) std::abort();
  (void)kf::total_tokens(*trace);
  return 0;
}
