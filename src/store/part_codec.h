// The stored form of an OTLP span part's text (otlp_span_parts.data): the
// compact JSON of a part repeats the same keys and words from part to part,
// so the store keeps it compressed (zstd) against a fixed dictionary of them
// (store/part_dictionary.inc), about a quarter of its length, as a BLOB: a
// format byte (which dictionary), the text's length (4 bytes, least
// significant first) and the zstd frame. A part stored as TEXT (by an
// earlier version) is its own text.
// Thread-safety: plain functions; the dictionary is shared read-only and each
// thread keeps its own contexts.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kf::store_detail {

// The packed form of a part's text; the text itself in the unlikely event
// that it cannot be packed (contexts that cannot be set up, a text of 4 GiB).
std::string pack_part_text(std::string_view text);

// Whether `data` is of the packed form (a text never is: it opens with "{").
bool is_packed_part(std::string_view data);

// The text a packed part holds. Fails (ErrorKind::Corruption) when the bytes
// are not of the packed form: an unknown format byte, a frame that does not
// decompress against the dictionary, or one that gives another length than
// the one it names.
Result<std::string> unpack_part_text(std::string_view packed);

}  // namespace kf::store_detail
