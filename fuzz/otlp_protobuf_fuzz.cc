// Fuzz target of the OTLP protobuf reader: any input either fails with a
// message or yields traces whose compact text reads back. Every request the
// decoder accepts must give canonical JSON that the export reader accepts,
// unless its attribute values nest deeper than the JSON nesting limit, and
// the protobuf reader must give exactly the traces of that JSON; a request
// the decoder refuses must fail with the decoder's error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/otlp_protobuf.h"
#include "ingest/otlp_reader.h"
#include "ingest/otlp_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto json = kf::otlp_protobuf_to_canonical_json(bytes);
  if (json) {
    auto doc = kf::parse_otel_export_json(*json);
    if (!doc && !doc.error().message().starts_with("recursion limit exceeded")) std::abort();
  }
  auto traces = kf::parse_otlp_protobuf(bytes);
  // A request the decoder refuses is refused with its error.
  if (!json && (traces || traces.error().chained() != json.error().chained())) std::abort();
  if (json) {
    auto from_json = kf::parse_otlp_json(*json);
    if (from_json.has_value() != traces.has_value()) std::abort();
    if (from_json && *from_json != *traces) std::abort();
    if (!from_json && from_json.error().chained() != traces.error().chained()) std::abort();
  }
  if (!traces) {
    if (traces.error().message().empty()) std::abort();
    return 0;
  }
  for (const kf::Trace& trace : *traces) {
    std::string compact;
    trace.write_json(compact);
    if (!kf::Trace::from_json_text(compact)) std::abort();
  }
  return 0;
}
