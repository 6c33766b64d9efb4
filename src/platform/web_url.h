// Absolute URLs read the way a browser reads them. http, https, ws and wss
// URLs are split as the browser's URL parser splits them (any run of "/" or
// "\" after the scheme, the authority up to the first "/", "\", "?" or "#",
// the last "@" in it ending the user-info, the host up to the first ":"
// outside brackets), and their host is then normalised by the browser's host
// rules (percent-decoding, the UTS #46 mapping of international names to
// ASCII through ICU, which also lowers case, the numeric IPv4 forms such as
// 0x7f.1 or 2130706433, IPv6 written compressed). URLs of other schemes are
// split by RFC 3986 (Boost.URL) and only their scheme, host and port are
// kept. The service's CORS origin rule, Host-header guard, /ws Origin check
// and guard of outgoing export URLs read hosts here.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kf::platform {

struct WebUrl {
  enum class HostKind { none, name, ipv4, ipv6 };

  std::string scheme;  // lower case
  HostKind host_kind = HostKind::none;
  // Normalised: a lower-case name, dotted IPv4, or IPv6 without brackets.
  std::string host;
  std::optional<std::uint16_t> port;  // as written, a default one included
  // http, https, ws and wss only: the whole URL as the browser writes it
  // back: the scheme, the user-info percent-encoded (so an "@" or a second
  // ":" in it is escaped) when it is not empty, the normalised host (IPv6 in
  // brackets), the port unless it is the scheme's default, the path with
  // "\" read as "/" and its "." and ".." segments resolved ("/" when
  // empty), then the query and fragment; each part percent-encoded with the
  // browser's set for it, a "%" already there kept.
  std::string href;

  // The port a connection uses: the written one, else 80 for http and ws
  // and 443 for https and wss (0 for other schemes).
  std::uint16_t effective_port() const;
};

// Reads an absolute URL, a fragment allowed, after trimming C0 controls and
// blanks at both ends and dropping tabs and line breaks. Fails with
// "invalid URL: {reason}" when the text is not one: no scheme ("missing
// scheme"), an http(s)/ws(s) URL without a host ("empty host"), a port that
// is not digits ("invalid port") or above 65535 ("port out of range"), or
// RFC 3986's reason for another scheme; and with "invalid host" when the
// host of an http(s)/ws(s) URL breaks the browser's host rules (a forbidden
// character, a name UTS #46 refuses, a malformed address, a name ending in
// a number that is no IPv4 address such as 1.2.3.4.5).
Result<WebUrl> parse_web_url(std::string_view text);

// %XX escapes decoded, an escape that is not two hex digits left as it is;
// '+' becomes a blank when `plus_is_blank` (form encoding). Any bytes may
// result.
std::string percent_decode(std::string_view s, bool plus_is_blank = false);

// A Host header value, "host" or "host:port", read as the authority of an
// http URL without user-info: the host up to the first ":" outside
// brackets, normalised as below, and the port (none when absent or empty).
// None when the host is empty or invalid or the port is not decimal digits
// up to 65535. The scheme is left empty.
std::optional<WebUrl> parse_web_host_port(std::string_view text);

// True when `host` (normalised, as above) names loopback: "localhost", an
// IPv4 address 127.x.x.x, or ::1.
bool is_loopback_web_host(const WebUrl& url);

}  // namespace kf::platform
