#include "server/ws.h"

#include "core/text/case_map.h"
#include "platform/web_url.h"
#include "server/http_message.h"

namespace kf::server {
namespace {

// Whether a comma-separated header value lists `token` (case ignored).
bool header_lists_token(const Request& request, std::string_view name, std::string_view token) {
  const auto value = request.header(name);
  if (!value) return false;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    if (text::ascii_iequals(trim_http_blanks(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool header_is(const Request& request, std::string_view name, std::string_view wanted) {
  const auto value = request.header(name);
  return value && text::ascii_iequals(*value, wanted);
}

}  // namespace

std::vector<std::string_view> offered_ws_protocols(const Request& request) {
  std::vector<std::string_view> out;
  for (const auto& [name, value] : request.headers) {
    if (!text::ascii_iequals(name, "sec-websocket-protocol")) continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view entry = trim_http_blanks(rest.substr(0, comma));
      if (!entry.empty()) out.push_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::optional<std::string_view> ws_bearer_protocol_token(const Request& request) {
  for (std::string_view p : offered_ws_protocols(request)) {
    if (p.starts_with(kWsBearerProtocolPrefix)) return p.substr(kWsBearerProtocolPrefix.size());
  }
  return std::nullopt;
}

std::optional<std::string_view> selected_ws_protocol(const Request& request) {
  for (std::string_view p : offered_ws_protocols(request)) {
    if (p == kWsProtocol) return kWsProtocol;
  }
  return std::nullopt;
}

EventFrame next_event_frame(EventSubscription& subscription) {
  for (;;) {
    EventReceipt next = subscription.try_receive();
    // The missed events are gone; go on with the oldest one held.
    if (next.kind == EventReceipt::Kind::lagged) continue;
    if (next.kind != EventReceipt::Kind::event) return EventFrame{next.kind, {}};
    return EventFrame{EventReceipt::Kind::event, next.event->write_json()};
  }
}

namespace {

// Whether a handshake's Origin may open the stream: none given, allowed by
// `cors`, or an http(s) origin whose host and port (the scheme's default
// when none is written) are the Host header's, both read as the browser
// reads them (web_url.h).
bool websocket_origin_allowed(const CorsRule& cors, const Request& request) {
  const auto origin = request.header("origin");
  if (!origin) return true;
  if (cors.allows(*origin)) return true;
  // Else only the page's own origin: the Host header's host and port, read
  // like the Origin's own.
  const auto host = request.header("host");
  if (!host) return false;
  auto own = platform::parse_web_host_port(*host);
  const auto from = platform::parse_web_url(*origin);
  if (!own || !from || (from->scheme != "http" && from->scheme != "https")) return false;
  own->scheme = from->scheme;
  return own->host_kind == from->host_kind && own->host == from->host &&
         own->effective_port() == from->effective_port();
}

}  // namespace

boost::asio::awaitable<Response> ws_upgrade_handler(RouteContext ctx) {
  const Request& req = ctx.request;
  if (req.method != "GET") co_return text_response(405, "Request method must be `GET`");
  if (!header_lists_token(req, "connection", "upgrade")) {
    co_return text_response(400, "Connection header did not include 'upgrade'");
  }
  if (!header_is(req, "upgrade", "websocket")) {
    co_return text_response(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!header_is(req, "sec-websocket-version", "13")) {
    co_return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!req.header("sec-websocket-key")) {
    co_return text_response(400, "`Sec-WebSocket-Key` header missing");
  }
  if (ctx.cors != nullptr && !websocket_origin_allowed(*ctx.cors, req)) {
    co_return text_response(403, "WebSocket Origin is not allowed");
  }
  Response accepted = empty_response(101);
  accepted.upgrade_websocket = true;
  if (const auto protocol = selected_ws_protocol(req)) {
    accepted.headers.emplace_back("sec-websocket-protocol", std::string(*protocol));
  }
  co_return accepted;
}

}  // namespace kf::server
