#include "store/part_codec.h"

#include <zlib.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "store/packed_bytes.h"

namespace kf::store_detail {
namespace {

// The format byte of a part deflated against kPartDictionary. The
// dictionary is part of the stored form: a different one needs a new byte.
constexpr char kPackedPartFormat = '\x01';
constexpr std::size_t kPackedHeaderBytes = 5;
// Deflate cannot expand a text more than about 1032 times; a length named
// beyond that is no stream of ours, and is not allocated.
constexpr std::uint64_t kMostInflation = 1032;
constexpr int kPartWindowBits = -15;  // raw deflate, 32 KiB window
constexpr int kPartLevel = 1;

// What parts' texts are made of, the commonest last (the nearest matches are
// the cheapest): the keys of a part and of its step in record order, the
// redaction markers, the usage words and issue codes.
constexpr std::string_view kPartDictionary =
    "\"tool_error\":\"[redacted sha256=\",\"output\":\"[redacted sha256=\","
    "\"agent_id\":\"[redacted-id sha256=\",\"model\":\"\",\"cache_read_tokens\":,"
    "\"cache_write_tokens\":,\"reasoning_tokens\":,\"provenance\":{\"input_tokens\":\"missing\","
    "\"output_tokens\":\"provider_reported\",\"total_source\":\"reported_total\","
    "\"estimate_status\":\"missing\",\"step_issues\":[\"content_missing_used_span_name\","
    "\"unsupported_structured_content\",\"unusable_structured_content\","
    "\"reported_total_does_not_match_input_plus_output\"],\"span_name_content\":true}"
    "{\"span_id\":\"\",\"parent_span_id\":\"\",\"start_time\":\"17\",\"end_time\":\"17\","
    "\"resource_agent_name\":\"[redacted-id sha256=\",\"scope\":\"\",\"agent_operation\":true,"
    "\"agent_attribute\":\"[redacted-id sha256=\",\"token_usage\":{},\"usage_issues\":"
    "[\"missing_total_token_usage\"],\"step\":{\"id\":0,\"type\":\"tool_call\",\"content\":"
    "\"[redacted sha256= chars=\",\"tokens\":0,\"tool_name\":\"\",\"tool_params\":{\"bytes\":,"
    "\"redacted_sha256\":\"\"},\"tool_success\":true,\"flags\":[],\"flag_details\":[]},"
    "\"usage_clean\":true}"
    "{\"span_id\":\"\",\"parent_span_id\":\"\",\"start_time\":\"17\",\"end_time\":\"17\","
    "\"resource_agent_name\":\"[redacted-id sha256=\",\"scope\":\"\",\"token_usage\":"
    "{\"input_tokens\":,\"output_tokens\":,\"total_source\":\"derived_from_reported_input_output\","
    "\"total_tokens\":},\"step\":{\"id\":0,\"type\":\"reasoning\",\"content\":"
    "\"[redacted sha256= chars=\",\"tokens\":,\"input_context\":\"[redacted sha256= chars=\","
    "\"flags\":[],\"flag_details\":[]},\"provider_reported\":true,\"usage_clean\":true,"
    "\"usage_expected\":true}";

Bytef* dictionary_bytes() {
  return reinterpret_cast<Bytef*>(const_cast<char*>(kPartDictionary.data()));
}

// A deflate stream kept for the thread's next part: setting one up clears
// its whole window and hash table.
struct PartDeflater {
  z_stream z{};
  bool ready = false;
  PartDeflater() {
    ready = deflateInit2(&z, kPartLevel, Z_DEFLATED, kPartWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~PartDeflater() {
    if (ready) deflateEnd(&z);
  }
};

struct PartInflater {
  z_stream z{};
  bool ready = false;
  PartInflater() { ready = inflateInit2(&z, kPartWindowBits) == Z_OK; }
  ~PartInflater() {
    if (ready) inflateEnd(&z);
  }
};

Error corrupt_part(std::string message) {
  return std::move(Error(std::move(message)).set_kind(ErrorKind::Corruption));
}

}  // namespace

std::string pack_part_text(std::string_view text) {
  thread_local PartDeflater coder;
  std::string out;
  // A text too long for the length field, or a coder that could not be set
  // up, is kept whole: the reader takes a stored text as itself.
  if (!coder.ready || text.size() > std::numeric_limits<std::uint32_t>::max() ||
      deflateReset(&coder.z) != Z_OK ||
      deflateSetDictionary(&coder.z, dictionary_bytes(),
                           static_cast<uInt>(kPartDictionary.size())) != Z_OK) {
    return std::string(text);
  }
  const uLong bound = deflateBound(&coder.z, static_cast<uLong>(text.size()));
  out.resize(kPackedHeaderBytes + bound);
  out[0] = kPackedPartFormat;
  std::string header;
  put_packed_uint(header, text.size(), 4);
  out.replace(1, 4, header);
  coder.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  coder.z.avail_in = static_cast<uInt>(text.size());
  coder.z.next_out = reinterpret_cast<Bytef*>(out.data() + kPackedHeaderBytes);
  coder.z.avail_out = static_cast<uInt>(bound);
  if (deflate(&coder.z, Z_FINISH) != Z_STREAM_END) return std::string(text);
  out.resize(kPackedHeaderBytes + coder.z.total_out);
  return out;
}

bool is_packed_part(std::string_view data) {
  return !data.empty() && data[0] == kPackedPartFormat;
}

Result<std::string> unpack_part_text(std::string_view packed) {
  if (packed.size() < kPackedHeaderBytes || packed[0] != kPackedPartFormat) {
    return fail(corrupt_part("stored span part is not of a known packed form"));
  }
  std::uint64_t length = 0;
  PackedReader header(packed, 1);
  static_cast<void>(header.uint(4, length));
  const std::string_view stream = packed.substr(kPackedHeaderBytes);
  if (length > kMostInflation * stream.size() + 64) {
    return fail(corrupt_part("stored span part names a length its stream cannot hold"));
  }
  thread_local PartInflater coder;
  if (!coder.ready || inflateReset(&coder.z) != Z_OK ||
      inflateSetDictionary(&coder.z, dictionary_bytes(),
                           static_cast<uInt>(kPartDictionary.size())) != Z_OK) {
    return fail("cannot set up the span part decoder");
  }
  std::string out(length, '\0');
  coder.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  coder.z.avail_in = static_cast<uInt>(stream.size());
  // One byte more than the length named: a stream that holds more ends
  // without reaching its end marker.
  std::string spare(1, '\0');
  coder.z.next_out = reinterpret_cast<Bytef*>(out.data());
  coder.z.avail_out = static_cast<uInt>(length);
  int rc = inflate(&coder.z, Z_FINISH);
  if (rc == Z_BUF_ERROR && coder.z.avail_out == 0) {
    coder.z.next_out = reinterpret_cast<Bytef*>(spare.data());
    coder.z.avail_out = 1;
    rc = inflate(&coder.z, Z_FINISH);
  }
  if (rc != Z_STREAM_END || coder.z.total_out != length || coder.z.avail_in != 0) {
    return fail(corrupt_part("stored span part does not inflate to the text it names"));
  }
  return out;
}

}  // namespace kf::store_detail
