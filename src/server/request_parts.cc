/*
 * Cuts the raw text at its delimiters first and decodes the pieces afterwards, so an escaped '&'
 * or '=' stays data; undecodable path text is rejected, query text repaired.
 */
#include "server/request_parts.h"

#include "core/text/unicode.h"
#include "platform/web_url.h"

namespace kf::server {

// The views point into `path`, which must outlive them. Empty segments are kept: "/a/" gives "",
// "a", "", and "" gives one empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      break;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

std::optional<std::string> percent_decode_segment(std::string_view segment) {
  std::string out = platform::percent_decode(segment);
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The last pair sets `start` to size + 1, which ends the loop.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(start, amp - start);
    if (!pair.empty()) {
      // Only the first '=' splits: "a=b=c" gives "a" and "b=c".
      const auto eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      pairs.emplace_back(text::utf8_lossy(platform::percent_decode(key, true)),
                         text::utf8_lossy(platform::percent_decode(value, true)));
    }
    start = amp + 1;
  }
  return pairs;
}

}  // namespace kf::server
