#include "store/part_codec.h"

#include <zstd.h>

#include <cstdint>
#include <limits>
#include <string>

#include "store/packed_bytes.h"

namespace kf::store_detail {
namespace {

// The format byte of a part compressed against kPartDictionary. The
// dictionary is part of the stored form: a different one needs a new byte.
constexpr char kPackedPartFormat = '\x01';
constexpr std::size_t kPackedHeaderBytes = 5;
// No zstd frame gives more than 32,768 bytes a byte (a block of 128 KiB
// repeating one byte takes 4); a length named beyond that is no frame of
// ours, and is not allocated.
constexpr std::uint64_t kMostExpansion = 32768;
// Level 1: a part packs in a few microseconds, a fraction of what parsing
// it took (deflate took three times as long for the same length).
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

// The dictionary prepared once for every thread: both forms only read it.
const ZSTD_CDict* part_cdict() {
  static ZSTD_CDict* const dict =
      ZSTD_createCDict(kPartDictionary.data(), kPartDictionary.size(), kPartLevel);
  return dict;
}

const ZSTD_DDict* part_ddict() {
  static ZSTD_DDict* const dict = ZSTD_createDDict(kPartDictionary.data(), kPartDictionary.size());
  return dict;
}

// Each thread keeps its own contexts, set up once.
struct PartContexts {
  ZSTD_CCtx* compress = ZSTD_createCCtx();
  ZSTD_DCtx* decompress = ZSTD_createDCtx();
  ~PartContexts() {
    ZSTD_freeCCtx(compress);
    ZSTD_freeDCtx(decompress);
  }
};

PartContexts& part_contexts() {
  thread_local PartContexts contexts;
  return contexts;
}

Error corrupt_part(std::string message) {
  return std::move(Error(std::move(message)).set_kind(ErrorKind::Corruption));
}

}  // namespace

std::string pack_part_text(std::string_view text) {
  ZSTD_CCtx* cctx = part_contexts().compress;
  const ZSTD_CDict* dict = part_cdict();
  // A text too long for the length field, or contexts that could not be set
  // up, is kept whole: the reader takes a stored text as itself.
  if (cctx == nullptr || dict == nullptr ||
      text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::string(text);
  }
  std::string out;
  put_packed_uint(out, static_cast<unsigned char>(kPackedPartFormat), 1);
  put_packed_uint(out, text.size(), 4);
  const std::size_t bound = ZSTD_compressBound(text.size());
  out.resize(kPackedHeaderBytes + bound);
  const std::size_t n = ZSTD_compress_usingCDict(cctx, out.data() + kPackedHeaderBytes, bound,
                                                 text.data(), text.size(), dict);
  if (ZSTD_isError(n) != 0) return std::string(text);
  out.resize(kPackedHeaderBytes + n);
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
  const std::string_view frame = packed.substr(kPackedHeaderBytes);
  if (length > kMostExpansion * frame.size()) {
    return fail(corrupt_part("stored span part names a length its frame cannot hold"));
  }
  ZSTD_DCtx* dctx = part_contexts().decompress;
  const ZSTD_DDict* dict = part_ddict();
  if (dctx == nullptr || dict == nullptr) return fail("cannot set up the span part decoder");
  std::string out(length, '\0');
  // A frame that holds more than the length named fails for want of room.
  const std::size_t n =
      ZSTD_decompress_usingDDict(dctx, out.data(), out.size(), frame.data(), frame.size(), dict);
  if (ZSTD_isError(n) != 0 || n != length) {
    return fail(corrupt_part("stored span part does not decompress to the text it names"));
  }
  return out;
}

}  // namespace kf::store_detail
