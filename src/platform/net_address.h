// Host and socket-address texts: whether a host names the local machine's
// loopback interface, and the strict parse of an "address:port" text into
// a socket address (IP literals only; no name is ever resolved).
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kf::platform {

// True for "localhost" in any ASCII case, an IPv4 address whose first octet
// is 127, or the IPv6 address ::1, after surrounding ASCII white space and
// every leading '[' and trailing ']' are removed. Other names, other
// addresses (IPv4-mapped forms of 127.x.x.x included) and text that is not
// an address are not loopback.
bool is_loopback_host(std::string_view host);

// An IPv4 or IPv6 address with a port.
struct SocketAddress {
  bool ipv6 = false;
  // The address in network byte order: the first 4 bytes for IPv4.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  // The address alone in its standard form: "127.0.0.1", "::1".
  std::string host_text() const;
  // The standard form with the port: "127.0.0.1:8080", "[::1]:8080".
  std::string text() const;
};

// Reads "a.b.c.d:port" or "[ipv6]:port" exactly (no blanks, no names, a
// decimal port up to 65535). Fails with "invalid socket address".
Result<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace kf::platform
