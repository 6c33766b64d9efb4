/*
 * Decides whether a URL may receive an export and builds an HTTP client tied to the addresses that
 * passed. check_export_url tests the scheme and host name, resolves the host through the resolver
 * it is given and tests the resulting addresses; build_export_client then pins those same
 * addresses. Both steps must work from one ExportTarget, because a second DNS lookup could return
 * an address that was never tested.
 */
#include "server/export_guard.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "core/text/case_map.h"
#include "core/text/join.h"
#include "platform/web_url.h"

namespace kf::server {

using platform::WebUrl;

namespace {

constexpr std::string_view kInternalHost =
    "Refusing to export to an internal host (SSRF protection)";
constexpr std::string_view kRefusedAddress =
    "Refusing to export to a private, loopback, or link-local address (SSRF protection)";

ApiError guard_refusal(std::string message) { return ApiError{std::move(message), 400}; }

// A final dot names the same host ("svc.internal." is "svc.internal"), so
// it is set aside for the test.
bool is_internal_export_host(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string lower = text::ascii_lower_case(host);
  // The suffixes include their dot, so "a.localhost" is refused while "notlocalhost" is not.
  return lower == "localhost" || lower.ends_with(".localhost") || lower.ends_with(".internal");
}

bool is_refused_ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  if (a == 10 || a == 127) return true;
  if (a == 172 && b >= 16 && b <= 31) return true;
  if ((a == 192 && b == 168) || (a == 169 && b == 254)) return true;
  if ((a == 0 && b == 0 && c == 0 && d == 0) || (a == 255 && b == 255 && c == 255 && d == 255))
    return true;
  if ((a == 192 && b == 0 && c == 2) || (a == 198 && b == 51 && c == 100) ||
      (a == 203 && b == 0 && c == 113))
    return true;
  return a == 100 && b >= 64 && b <= 127;
}

// The range is half open: from 0 to 15 tests bytes 0 through 14 and leaves byte 15 to the caller.
bool zero_bytes_between(const std::array<std::uint8_t, 16>& bytes, std::size_t from,
                        std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The caller must pass an AF_INET or AF_INET6 address, as any family other than AF_INET6 is read
// as IPv4. The bytes are copied in network order, so bytes[0] is the first octet, which the range
// tests rely on.
platform::SocketAddress socket_address_from(const sockaddr* sa, std::uint16_t port) {
  platform::SocketAddress out;
  out.port = port;
  if (sa->sa_family == AF_INET6) {
    out.ipv6 = true;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out.bytes.data(), &in4->sin_addr, 4);
  }
  return out;
}

// "host:port:addr[,addr...]", IPv6 addresses in brackets: the pinning entry
// of the HTTP client.
std::string pinned_resolve_entry(const ExportTarget& target) {
  std::vector<std::string> addresses;
  for (const auto& a : target.addresses) {
    addresses.push_back(a.ipv6 ? "[" + a.host_text() + "]" : a.host_text());
  }
  return target.host + ":" + std::to_string(target.addresses.front().port) + ":" +
         text::join(addresses, ",");
}

}  // namespace

Result<std::vector<platform::SocketAddress>> resolve_with_system(const std::string& host,
                                                                 std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, so that is read here before another call can
    // change it.
    return fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno))
                                 : std::string(gai_strerror(rc)));
  }
  // Takes ownership only after success, when there is a list to free. The addresses are copied
  // into the result, so nothing returned points into the list.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<platform::SocketAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      out.push_back(socket_address_from(ai->ai_addr, port));
    }
  }
  return out;
}

bool is_refused_export_address(const platform::SocketAddress& address) {
  const auto& b = address.bytes;
  if (!address.ipv6) return is_refused_ipv4(b[0], b[1], b[2], b[3]);
  // :: and ::1.
  if (zero_bytes_between(b, 0, 15) && (b[15] == 0 || b[15] == 1)) return true;
  // The mask ignores the lowest bit, so first bytes 0xfc and 0xfd both match.
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  // Only the top two bits of the second byte count, which covers fe80 through febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  // Forms that carry an IPv4 address reach that host: mapped ::ffff:a.b.c.d,
  // compatible ::a.b.c.d, NAT64 64:ff9b::a.b.c.d in the last 32 bits, and
  // 6to4 2002:aabb:ccdd:: in bits 16 to 47.
  const bool mapped = zero_bytes_between(b, 0, 10) && b[10] == 0xff && b[11] == 0xff;
  const bool compatible = zero_bytes_between(b, 0, 12);
  const bool nat64 =
      b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero_bytes_between(b, 4, 12);
  if (mapped || compatible || nat64) return is_refused_ipv4(b[12], b[13], b[14], b[15]);
  // In 2002:7f00:1:: bytes 2 to 5 are 127, 0, 0, 1, so it is refused as loopback.
  if (b[0] == 0x20 && b[1] == 0x02) return is_refused_ipv4(b[2], b[3], b[4], b[5]);
  return false;
}

std::expected<ExportTarget, ApiError> check_export_url(std::string_view url_text,
                                                       const ExportResolver& resolve) {
  auto parsed = platform::parse_web_url(url_text);
  if (!parsed) {
    // The reader's reason alone, without its own "invalid URL: " in front.
    std::string_view reason = parsed.error().message();
    // 13 is the length of the prefix; left in, the message would say "Invalid URL: invalid URL:
    // ...".
    if (reason.starts_with("invalid URL: ")) reason.remove_prefix(13);
    return std::unexpected(guard_refusal("Invalid URL: " + std::string(reason)));
  }
  const WebUrl& url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(
        guard_refusal("Unsupported URL scheme '" + url.scheme + "' (only http/https allowed)"));
  }
  if (url.host_kind == WebUrl::HostKind::none) {
    return std::unexpected(guard_refusal("Export URL has no host"));
  }
  ExportTarget target;
  target.url = url.href;
  target.host = url.host_kind == WebUrl::HostKind::ipv6 ? "[" + url.host + "]" : url.host;
  // Tested before resolving, so a name refused here causes no DNS lookup.
  if (is_internal_export_host(target.host)) {
    return std::unexpected(guard_refusal(std::string(kInternalHost)));
  }
  const std::uint16_t port = url.effective_port();
  // An IPv4 literal needs no lookup, but its address still goes through the range test below.
  if (url.host_kind == WebUrl::HostKind::ipv4) {
    auto literal = platform::parse_socket_address(target.host + ":" + std::to_string(port));
    if (!literal) return std::unexpected(guard_refusal("Invalid URL: invalid host"));
    target.addresses.push_back(*literal);
  } else {
    auto resolved = resolve(target.host, port);
    if (!resolved) {
      return std::unexpected(guard_refusal("Cannot resolve host '" + target.host +
                                           "': " + resolved.error().message()));
    }
    target.addresses = std::move(*resolved);
  }
  // A resolver can succeed with an empty list. The loop below would then find nothing to refuse,
  // and the target would pass with no address tested.
  if (target.addresses.empty()) {
    return std::unexpected(guard_refusal("Host '" + target.host + "' did not resolve"));
  }
  // One refused address rejects the whole host. All of the addresses get pinned, so the client
  // could connect to any of them.
  for (const auto& address : target.addresses) {
    if (is_refused_export_address(address)) {
      return std::unexpected(guard_refusal(std::string(kRefusedAddress)));
    }
  }
  return target;
}

Result<platform::HttpReply> ExportClient::post(std::string body) const {
  // Works on a copy of the settings, so the client stays unchanged and can post again with another
  // body.
  platform::HttpPost request = settings_;
  request.body = std::move(body);
  return platform::http_post(request);
}

std::expected<ExportClient, ApiError> build_export_client(const ExportTarget& target) {
  // check_export_url returns no target without addresses, so this is a 500 and not a fault of the
  // URL. It also protects the front() call in pinned_resolve_entry.
  if (target.addresses.empty()) {
    return std::unexpected(ApiError{"no address to connect to", 500});
  }
  platform::HttpPost settings;
  settings.url = target.url;
  settings.timeouts = kExportTimeouts;
  // A redirect could lead to a host that check_export_url has not tested.
  settings.follow_redirects = false;
  // The URL keeps the host name, while this entry supplies the tested addresses in place of a new
  // lookup.
  settings.resolve.push_back(pinned_resolve_entry(target));
  // A proxy would resolve the name and connect by itself, which would make the pinned addresses
  // meaningless.
  settings.no_proxy = true;
  settings.discard_body = true;
  return ExportClient(std::move(settings));
}

}  // namespace kf::server
