/*
 * Reads and writes IP literals with inet_pton and inet_ntop, and recognises loopback hosts.
 * Addresses stay in network byte order throughout, copied between the system structs and
 * SocketAddress::bytes, while the port is in host order. What SocketAddress::text writes,
 * parse_socket_address can read back.
 */
#include "platform/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace kf::platform {
namespace {

// A fixed set, so unlike std::isspace the answer does not depend on the locale and a negative char
// is no problem.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool equals_localhost(std::string_view s) {
  constexpr std::string_view kName = "localhost";
  if (s.size() != kName.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// inet_pton wants a terminated string; an embedded NUL must not shorten it.
bool parse_ipv4(std::string_view s, in_addr& out) {
  if (s.find('\0') != std::string_view::npos) return false;
  return inet_pton(AF_INET, std::string(s).c_str(), &out) == 1;
}

bool parse_ipv6(std::string_view s, in6_addr& out) {
  if (s.find('\0') != std::string_view::npos) return false;
  return inet_pton(AF_INET6, std::string(s).c_str(), &out) == 1;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  while (!host.empty() && is_ascii_space(host.front())) host.remove_prefix(1);
  while (!host.empty() && is_ascii_space(host.back())) host.remove_suffix(1);
  if (equals_localhost(host)) return true;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  in_addr v4{};
  if (parse_ipv4(host, v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (parse_ipv6(host, v6)) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string SocketAddress::host_text() const {
  // Large enough for the longest IPv6 text with its terminator, so IPv4 fits too.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ipv6) {
    in6_addr a{};
    std::memcpy(&a, bytes.data(), sizeof a);
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
  } else {
    in_addr a{};
    std::memcpy(&a, bytes.data(), sizeof a);
    inet_ntop(AF_INET, &a, buf, sizeof buf);
  }
  return buf;
}

std::string SocketAddress::text() const {
  const std::string host = host_text();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  const auto invalid = [] { return fail("invalid socket address"); };
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return invalid();
    // For "[::1]:8080" `close` is 4, so the host is the 3 characters from 1 and the port starts at
    // 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a{};
    if (!parse_ipv6(host, a)) return invalid();
    out.ipv6 = true;
    std::memcpy(out.bytes.data(), &a, sizeof a);
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: "::1:80" leaves an
    // empty host, which parse_ipv4 refuses.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return invalid();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr a{};
    if (!parse_ipv4(host, a)) return invalid();
    std::memcpy(out.bytes.data(), &a, sizeof a);
  }
  // Five digits are enough for 65535; leading zeros count, so "00080" is read as 80 but "000080"
  // is refused.
  if (port.empty() || port.size() > 5) return invalid();
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so the check of `end` is what
  // refuses "80x".
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return invalid();
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace kf::platform
