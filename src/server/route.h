// What a route handler receives and returns. A handler is a coroutine on the
// service's I/O executor: it awaits store calls (store/store_awaitable.h)
// without blocking a thread and answers one Response.
// Thread-safety: each context belongs to one request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/app_state.h"
#include "server/cors.h"
#include "server/http_message.h"

namespace kf::server {

// The longest trace id the service stores: the routes that name a trace in
// their path (GET and DELETE /api/traces/:id) carry it, percent-encoded at
// up to three times its length, well within the header limit. Ingest
// refuses longer ones, which no route could address afterwards.
inline constexpr std::size_t kMaxTraceIdBytes = 1024;

struct RouteContext {
  AppState state;
  Request request;
  // The captured path segments (":id", ":name"), percent-decoded, in order.
  std::vector<std::string> params;
  // The router's CORS origin rule (the WebSocket handshake checks Origin).
  const CorsRule* cors = nullptr;
};

using RouteHandler = boost::asio::awaitable<Response> (*)(RouteContext);
// The refusal the handler would give a request from its header alone (the
// request's body not read yet, and empty here), or none.
using RouteHeadRefusal = std::optional<Response> (*)(const Request& head);

// One entry of a route table: a method ("GET" also answers HEAD), a path
// pattern whose segments are literal or ":name" (one non-empty segment),
// and for a route that reads a body, what its header alone refuses (so a
// client that awaits 100 Continue is refused without sending the body).
struct Route {
  std::string_view method;
  std::string_view pattern;
  RouteHandler handler;
  RouteHeadRefusal refuse_head = nullptr;
};

}  // namespace kf::server
