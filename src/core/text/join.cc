/*
 * Concatenates the parts in order, writing the separator before every part but the first.
 */
#include "core/text/join.h"

namespace kf::text {

std::string join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace kf::text
