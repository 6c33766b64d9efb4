#include "ingest/otlp_protobuf.h"

#include <climits>
#include <mutex>
#include <utility>

#include <google/protobuf/arena.h>
#include <google/protobuf/stubs/logging.h>

#include "ingest/otlp_canonical_json.h"
#include "ingest/otlp_reader.h"
#include "otlp_trace_service.pb.h"

namespace kf {
namespace {

constexpr std::string_view kDecodeContext =
    "Failed to decode OTLP protobuf ExportTraceServiceRequest";
constexpr std::string_view kDecodeCause =
    "invalid protobuf encoding (bad field key, wire type or length, nesting beyond the recursion "
    "limit, or invalid UTF-8 in a string field)";

using Request = otlp::collector::trace::v1::ExportTraceServiceRequest;

// The decoder reports refused strings through its log; the refusal reaches
// the caller as the error, so nothing should be printed besides it.
void silence_decoder_log() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

// Decodes `bytes` (within the decoder's default recursion limit; proto3
// string fields must hold valid UTF-8) and writes the canonical JSON text.
Result<std::string> decode_to_json(std::string_view bytes) {
  silence_decoder_log();
  google::protobuf::Arena arena;
  Request* request = google::protobuf::Arena::CreateMessage<Request>(&arena);
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !request->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(Error::with_cause(std::string(kDecodeContext), Error(std::string(kDecodeCause))));
  }
  std::string json;
  json.reserve(128);
  write_canonical_otlp_json(*request, json);
  return json;
}

}  // namespace

Result<std::string> otlp_protobuf_to_canonical_json(std::string_view bytes) {
  return decode_to_json(bytes);
}

Result<std::vector<Trace>> parse_otlp_protobuf(std::string_view bytes) {
  auto json = decode_to_json(bytes);
  if (!json) return fail(std::move(json.error()));
  return parse_otlp_json(*json);
}

}  // namespace kf
