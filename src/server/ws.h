// The WebSocket event stream at /ws: the socket-free check of the opening
// handshake, and the life of an upgraded connection. Every client has its
// own subscription to the event channel and receives each event sent after
// it connected as one JSON text frame; whatever a client sends is read and
// dropped (messages up to 1 MiB; a larger one ends the session like any read
// failure). A client that falls more than 256 events behind skips ahead to
// the oldest event still held, with no notice. The server never closes a
// connection itself and sends no pings.
// Thread-safety: a session runs on its connection's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/route.h"
#include "server/server_event.h"

namespace kf::server {

// The most bytes of one incoming message.
inline constexpr std::size_t kWebSocketMessageLimit = 1024 * 1024;

// The subprotocol the stream speaks. A browser cannot put an Authorization
// header on a WebSocket, so a client may offer the API token as a second
// protocol, kWsBearerProtocolPrefix + token, beside it; the server selects
// kWsProtocol, so the reply never carries the token.
inline constexpr std::string_view kWsProtocol = "kestrelfin";
inline constexpr std::string_view kWsBearerProtocolPrefix = "kestrelfin.bearer.";

// The protocols a handshake's Sec-WebSocket-Protocol headers offer, in the
// order given, blanks trimmed, empty entries left out.
std::vector<std::string_view> offered_ws_protocols(const Request& request);

// The token offered as a kWsBearerProtocolPrefix protocol, or none.
std::optional<std::string_view> ws_bearer_protocol_token(const Request& request);

// kWsProtocol when the handshake offers it, else none (then the reply names
// no protocol, as a client that offered none expects).
std::optional<std::string_view> selected_ws_protocol(const Request& request);

// GET /ws: a version-13 opening handshake whose Origin (when present) the
// CORS rule allows or that is the request's own origin (http or https with
// its Host) is accepted: status 101 with `upgrade_websocket` set, for the
// connection layer to complete, and the header Sec-WebSocket-Protocol of
// selected_ws_protocol when it gives one. Refusals are plain text: 405 "Request method
// must be `GET`"; 400 for a missing Connection upgrade, Upgrade websocket,
// Sec-WebSocket-Version 13 or Sec-WebSocket-Key; 403 "WebSocket Origin is
// not allowed".
boost::asio::awaitable<Response> ws_upgrade_handler(RouteContext ctx);

// What a client's forwarder finds next: the text of the next event for one
// frame, or that nothing is waiting (`empty`), or that no sender is left
// (`closed`). A gap after falling behind is skipped without notice: the
// text is then the oldest event still held.
struct EventFrame {
  EventReceipt::Kind kind = EventReceipt::Kind::empty;  // event, empty or closed
  std::string text;
};
EventFrame next_event_frame(EventSubscription& subscription);

}  // namespace kf::server
