// The life of one upgraded /ws connection (see ws.h), on Boost.Beast. Only
// the connection layer includes this header.
// Thread-safety: the stream's executor must be a strand; the session and
// its two tasks run on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/app_state.h"

namespace kf::server {

// Completes the handshake of `request` on `stream` (subscribing first, so
// that a client that has its 101 misses no later event), then reads and
// drops incoming messages while a forwarding task writes each event as one
// text frame; when the reading ends (close, failure, a message over 1 MiB)
// the forwarder is stopped at once.
boost::asio::awaitable<void> run_ws_session(
    boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> request, AppState state);

}  // namespace kf::server
