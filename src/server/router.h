// The whole HTTP surface of the service as one socket-free function from a
// request to a response. Its layers, outermost first:
//  1. Host guard: a request with two Host fields is refused with 400
//     (RFC 9112, 3.2). Without an API token, a request whose host (an
//     absolute-form target's authority, else the Host header) is missing or
//     names no loopback host is refused with 403, so that a page whose name
//     rebinds to 127.0.0.1 cannot reach the store. On the OTLP receiver's
//     path these refusals, and the bearer check's, take the receiver's
//     reply form (code 3, 7 and 16).
//  2. CORS: every OPTIONS request is answered here (200, empty body); other
//     replies get the allow-origin header when their Origin passes.
//  3. Public routes: the health and readiness probes, the dashboard page at
//     "/" and the static dashboard files under "/app".
//  4. With an API token, the bearer check: everything that is not public,
//     unmatched paths included, needs "Authorization: Bearer <token>"; a
//     /ws handshake may offer the token as the subprotocol
//     "kestrelfin.bearer.<token>" instead (server/ws.h).
//  5. Protected routes: the REST API under /api, the WebSocket event stream
//     at /ws and POST /v1/traces (POST /v1/metrics and /v1/logs answer 404
//     in the collector's JSON form: only traces are received). A path that
//     matches a route but not its method answers 405 with Allow, one that
//     matches none 404, both with an empty body. GET routes also answer
//     HEAD, without the body.
// Thread-safety: a router is immutable once built; handle() may run on any
// number of coroutines at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "server/app_state.h"
#include "server/body_limit.h"
#include "server/cors.h"
#include "server/http_message.h"
#include "server/route.h"

namespace kf::server {

struct RouteMatch;

class Router {
 public:
  struct Options {
    std::optional<std::string> api_token;
    CorsRule cors;
  };

  Router(AppState state, Options options);

  // The reply to `request`; never fails (every failure is a reply).
  boost::asio::awaitable<Response> handle(Request request) const;

  // The reply handle() would give `head` (a request whose body has not
  // been read) without reading its body: the Host guard's, the bearer
  // check's, 404, 405, and what its route refuses from the header alone (a
  // content type or encoding it does not read: 415). None when the request
  // goes on to its route.
  std::optional<Response> refusal_before_body(const Request& head) const;

  const AppState& state() const { return state_; }

 private:
  boost::asio::awaitable<Response> dispatch(Request request) const;
  // The Host guard's refusal, if any.
  std::optional<Response> guard(const Request& request) const;
  // The route of `request`, or the bearer check's, 404 or 405 reply.
  std::variant<RouteMatch, Response> select(const Request& request) const;

  AppState state_;
  std::optional<std::string> token_digest_;  // SHA-256 hex of the API token
  CorsRule cors_;
};

struct BuiltRouter {
  Router router;
  // CORS warnings for standard error ("warning: ..."), in order.
  std::vector<std::string> warnings;
};

// The service's router over `state`, reading KESTRELFIN_CORS_ORIGINS once.
// Never fails.
BuiltRouter build_router(AppState state, std::optional<std::string> api_token);

// Whether a Host header value names a loopback host, its host and port read
// as the browser reads an http URL's (platform::parse_web_host_port): localhost in any
// case, a name ending in ".localhost", an IPv4 address 127.x.x.x in any of
// the browser's numeric forms (127.1, 0x7f.0.0.1), or [::1]; a port must be
// digits up to 65535. "127.0.0.1.evil.example" is a name, not loopback.
bool is_loopback_host_header(std::string_view host);

}  // namespace kf::server
