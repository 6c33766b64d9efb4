/*
 * Validates UTF-8 by skipping ASCII runs in bulk and decoding only the other sequences.
 */
#include "platform/utf8.h"

namespace kf::platform {

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < s.size()) {
    pos += ascii_prefix_length(s, pos);
    if (pos < s.size() && !next_scalar(s, pos, c)) return false;
  }
  return true;
}

}  // namespace kf::platform
