// The guard of the export routes' destinations against server-side request
// forgery, and the HTTP client of one export.
//
// check_export_url accepts an http(s) URL only when its host is no internal
// name and every address it resolves to is public; build_export_client then
// pins the client to exactly those addresses, so a second lookup at connect
// time cannot lead elsewhere. The client follows no redirect, uses no proxy
// (a proxy would resolve the host again itself), speaks only http and https,
// keeps no reply body (only the status counts), and gives up after 5 s to
// connect or 10 s in all.
// Thread-safety: pure functions; the system resolver and the client block,
// so callers run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/net_address.h"
#include "server/api_error.h"

namespace kf::server {

inline constexpr platform::HttpTimeouts kExportTimeouts{std::chrono::seconds(5),
                                                        std::chrono::seconds(10)};

// A destination the guard accepted.
struct ExportTarget {
  // The whole URL as the browser normalises it; what is contacted and what
  // the routes report as the destination.
  std::string url;
  // The host as the normalised URL writes it: a lower-case ASCII name, a
  // dotted IPv4 address, or an IPv6 address in brackets.
  std::string host;
  // What the host resolved to, in resolver order, each with the URL's port
  // (written or default); never empty.
  std::vector<platform::SocketAddress> addresses;
};

// Resolves a host text with a port into socket addresses, or fails with the
// resolver's own error text.
using ExportResolver = std::function<Result<std::vector<platform::SocketAddress>>(
    const std::string& host, std::uint16_t port)>;

// The operating system's resolver (getaddrinfo, stream sockets, any family),
// in its order; fails with gai_strerror's text.
Result<std::vector<platform::SocketAddress>> resolve_with_system(const std::string& host,
                                                                 std::uint16_t port);

// Whether an address lies in a refused class: for IPv4 the private, loopback,
// link-local, unspecified, broadcast, documentation and shared ranges; for
// IPv6 :: and ::1, fc00::/7 and fe80::/10, and every form that carries an
// IPv4 address (mapped ::ffff:0:0/96, compatible ::/96, NAT64 64:ff9b::/96,
// 6to4 2002::/16), judged by the IPv4 rules on that address.
bool is_refused_export_address(const platform::SocketAddress& address);

// The destination for `url_text`, or a 400 ApiError:
//   "Invalid URL: {reason}", "Unsupported URL scheme '{scheme}' (only
//   http/https allowed)", "Export URL has no host", "Refusing to export to
//   an internal host (SSRF protection)" (localhost, *.localhost,
//   *.internal, with or without a final dot; before any lookup), "Cannot resolve host '{host}':
//   {reason}", "Host '{host}' did not resolve", "Refusing to export to a
//   private, loopback, or link-local address (SSRF protection)" (when any
//   one address is refused).
// An IPv4 host is its own single address; every other host, an IPv6 literal
// in its brackets included, goes to `resolve`.
std::expected<ExportTarget, ApiError> check_export_url(
    std::string_view url_text, const ExportResolver& resolve = resolve_with_system);

// The client of one export: JSON POSTs to the target's URL under the
// settings above.
class ExportClient {
 public:
  explicit ExportClient(platform::HttpPost settings) : settings_(std::move(settings)) {}

  // POSTs `body` as application/json; any answered status is a success,
  // else the HTTP client's error text.
  Result<platform::HttpReply> post(std::string body) const;

  // What every POST starts from (its body empty).
  const platform::HttpPost& settings() const { return settings_; }

 private:
  platform::HttpPost settings_;
};

// The client for `target`, pinned to its addresses; a 500 ApiError when it
// cannot be set up (a target without addresses).
std::expected<ExportClient, ApiError> build_export_client(const ExportTarget& target);

}  // namespace kf::server
