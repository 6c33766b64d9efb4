#include "store/part_codec.h"

#include <zstd.h>

#include <cstdint>
#include <limits>
#include <string>

#include "store/packed_bytes.h"
#include "store/part_dictionary.inc"

namespace kf::store_detail {
namespace {

// The format bytes: a part compressed against kPartDictionary (written by
// an earlier version, still read), and against kPartTablesDictionary, that
// text with entropy tables (written now). A dictionary is part of the stored
// form: a different one needs a new byte.
constexpr char kTextDictionaryFormat = '\x01';
constexpr char kTablesDictionaryFormat = '\x02';
constexpr std::size_t kPackedHeaderBytes = 5;
// No zstd frame gives more than 32,768 bytes a byte (a block of 128 KiB
// repeating one byte takes 4); a length named beyond that is no frame of
// ours, and is not allocated.
constexpr std::uint64_t kMostExpansion = 32768;
// Level 1: a part packs in a few microseconds, a fraction of what parsing
// it took (deflate took three times as long for the same length).
constexpr int kPartLevel = 1;

// The dictionaries prepared once for every thread, which only read them.
const ZSTD_CDict* part_cdict() {
  static ZSTD_CDict* const dict = ZSTD_createCDict(
      kPartTablesDictionary.data(), kPartTablesDictionary.size(), kPartLevel);
  return dict;
}

// The dictionary that a part of `format` was packed against, or null for no
// format of ours.
const ZSTD_DDict* part_ddict(char format) {
  static ZSTD_DDict* const text =
      ZSTD_createDDict(kPartDictionary.data(), kPartDictionary.size());
  static ZSTD_DDict* const tables =
      ZSTD_createDDict(kPartTablesDictionary.data(), kPartTablesDictionary.size());
  if (format == kTextDictionaryFormat) return text;
  if (format == kTablesDictionaryFormat) return tables;
  return nullptr;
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
  put_packed_uint(out, static_cast<unsigned char>(kTablesDictionaryFormat), 1);
  put_packed_uint(out, text.size(), 4);
  const std::size_t bound = ZSTD_compressBound(text.size());
  // The frame is written straight after the header, into room that is not
  // filled first.
  std::size_t n = 0;
  out.resize_and_overwrite(kPackedHeaderBytes + bound, [&](char* buf, std::size_t) {
    n = ZSTD_compress_usingCDict(cctx, buf + kPackedHeaderBytes, bound, text.data(), text.size(),
                                 dict);
    return ZSTD_isError(n) != 0 ? std::size_t{0} : kPackedHeaderBytes + n;
  });
  if (out.empty()) return std::string(text);
  return out;
}

bool is_packed_part(std::string_view data) {
  return !data.empty() && (data[0] == kTextDictionaryFormat || data[0] == kTablesDictionaryFormat);
}

Result<std::string> unpack_part_text(std::string_view packed) {
  if (packed.size() < kPackedHeaderBytes || !is_packed_part(packed)) {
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
  const ZSTD_DDict* dict = part_ddict(packed[0]);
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
