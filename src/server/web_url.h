// Absolute http(s) URLs read the way a browser reads them: Boost.URL splits
// the text, and our host normalisation then applies the browser's host
// rules (percent-decoding, the UTS #46 mapping of international names to
// ASCII through ICU, which also lowers case, the numeric IPv4 forms such as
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
  std::optional<std::uint16_t> port;  // as written, a default one included
  // http and https only: the whole URL as the browser writes it back: the
  // scheme, the user-info as written, the normalised host (IPv6 in
  // brackets), the port unless it is the scheme's default, the path with
  // its "." and ".." segments resolved ("/" when empty), then the query and
  // fragment as written.
  std::string href;

  // The port a connection uses: the written one, else 80 for http and 443
  // for https (0 for other schemes).
  std::uint16_t effective_port() const;
};

// Reads an absolute URL, a fragment allowed; bytes outside ASCII are read
// percent-encoded, as the browser writes them. Fails with "invalid URL: {parser's reason}" when
// the text is not one (or its port is out of range), and with "invalid host"
// when its host breaks the browser's host rules (a forbidden character, a
// name UTS #46 refuses, a malformed address) for the schemes http and https.
Result<WebUrl> parse_web_url(std::string_view text);

// The browser's normalisation of the host of an http(s) URL (percent-encoded
// bytes decoded, names mapped to lower-case ASCII by UTS #46 (non-
// transitional, hyphen and DNS length rules off), numeric IPv4 forms made dotted,
// IPv6 in brackets compressed, without the brackets), with its kind; none
// when the host is invalid.
std::optional<WebUrl> normalise_web_host(std::string_view host);

// True when `host` (normalised, as above) names loopback: "localhost", an
// IPv4 address 127.x.x.x, or ::1.
bool is_loopback_web_host(const WebUrl& url);

}  // namespace kf::server
