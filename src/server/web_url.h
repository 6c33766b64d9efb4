// Absolute http(s) URLs read the way a browser reads them: Boost.URL splits
// the text, and our host normalisation then applies the browser's host
// rules (percent-decoding, ASCII lower case, the numeric IPv4 forms such as
// 0x7f.1 or 2130706433, compressed IPv6). The CORS origin rule uses it, and
// so does the guard of outgoing export URLs.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kf::server {

struct WebUrl {
  enum class HostKind { none, name, ipv4, ipv6 };

  std::string scheme;  // lower case
  HostKind host_kind = HostKind::none;
  // Normalised: a lower-case name, dotted IPv4, or IPv6 without brackets.
  std::string host;
  std::optional<std::uint16_t> port;
};

// Reads an absolute URL. Fails with "invalid URL" when the text is not one,
// and with "invalid host" when its host breaks the browser's host rules (a
// forbidden character, a malformed address) for the schemes http and https.
Result<WebUrl> parse_web_url(std::string_view text);

// The browser's normalisation of the host of an http(s) URL (percent-encoded
// bytes decoded, ASCII letters lowered, numeric IPv4 forms made dotted,
// IPv6 in brackets compressed, without the brackets), with its kind; none
// when the host is invalid.
std::optional<WebUrl> normalise_web_host(std::string_view host);

// True when `host` (normalised, as above) names loopback: "localhost", an
// IPv4 address 127.x.x.x, or ::1.
bool is_loopback_web_host(const WebUrl& url);

}  // namespace kf::server
