// The HTTP/1.1 side of one connection, over any Beast stream: the listener's
// TCP stream, or an in-memory stream in the connection layer's fuzz target.
// Requests are read in turn, each handed to a handler and its reply written,
// until the client closes or asks to close, a read or write fails, or an
// accepted WebSocket handshake takes the stream over. A request that cannot
// be read (malformed, too large, a Transfer-Encoding other than chunked
// alone, a fault in the parser) ends this connection only: it is answered
// 400, 413 or 431 while a reply can still be sent, then the connection is
// closed, and nothing is thrown out of the session. Only the connection
// layer and its fuzz target include this header.
// Thread-safety: one session per stream, run on the stream's executor (a
// strand where the handler or the upgrade spawns work of its own).
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/body_limit.h"
#include "server/http_message.h"
#include "server/router.h"

namespace kf::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using HttpRequestMessage = http::request<http::string_body>;
using HttpRequestParser = http::request_parser<http::string_body>;

// The reply to a request that was read in full, or one whose body could
// not be (the OTLP receiver's path).
using HttpRequestHandler = std::function<asio::awaitable<Response>(Request)>;
// Takes the stream over with the request of an accepted WebSocket handshake.
using HttpUpgradeHandler = std::function<asio::awaitable<void>(HttpRequestMessage)>;
// The final reply to a request whose header is in and whose body the client
// holds back until told to send it (Expect: 100-continue), when the request
// is refused whatever its body; none when it may go on.
using HttpHeadCheck = std::function<std::optional<Response>(const Request&)>;

// How long a connection may take to send one request, or to take one reply.
inline constexpr std::chrono::seconds kSessionIoTimeout{60};
// How long a refused request's unread body is still drained after the reply.
inline constexpr std::chrono::seconds kSessionLingerTimeout{2};
// The most a session buffers of what it has not parsed yet: the request
// line and fields (the parser's own limit, 8 KiB, comes first), a chunk
// line or a chunked body's trailer part. Beast's fields throw on a field of
// 64 KiB, which a buffer this size cannot hold; past it the request is
// refused with 431.
inline constexpr std::size_t kSessionBufferBytes = 64 * 1024;

// The router's view of `in`, whose body it takes; the headers stay, for a
// WebSocket handshake to complete. A non-empty `authorization_as_sent`
// replaces the value of the first Authorization field (see
// put_request_bytes).
Request to_request(HttpRequestMessage& in, std::string_view authorization_as_sent = {});

// The same for a reply whose body is shared: `body` (the reply's
// shared_body, which the caller keeps alive until it is written) is sent in
// place.
http::response<http::span_body<const char>> to_beast_shared_response(Response&& in,
                                                                     const std::string& body,
                                                                     unsigned version,
                                                                     bool keep_alive);
http::response<http::string_body> to_beast_response(Response&& in, unsigned version,
                                                    bool keep_alive);

// Whether a request target names the OTLP receiver's path.
bool is_otlp_target(std::string_view target);

// Whether the request whose header `parser` holds waits for 100 Continue
// before it sends its body: HTTP/1.1 or later, "Expect: 100-continue" (ASCII
// case ignored), and a body still to come.
bool awaits_continue(const HttpRequestParser& parser);

// The router's view of the header `parser` holds, without a body, with
// `authorization_as_sent` as to_request has it.
Request request_head(const HttpRequestParser& parser, std::string_view authorization_as_sent = {});

// Runs the buffered bytes through `parser` and consumes what it took (the
// bytes of a next request stay). need_more while the request is not whole;
// none once it is; bad_transfer_encoding for a header with a
// Transfer-Encoding other than chunked alone (RFC 9112, 6.3: where the last
// coding is not chunked the body has no length a server can find, and what
// follows would run as a second request; no other coding is decoded here);
// header_limit for a field past Beast's fields' own limit, which they throw
// for. The parser (and Beast's fields) drop the blanks that end a field's
// value; an Authorization value that ends in a blank or tab is stored as
// sent in `authorization_as_sent` (when given), so that the bearer check
// sees the token as the client wrote it.
beast::error_code put_request_bytes(HttpRequestParser& parser, beast::flat_buffer& buffer,
                                    std::string* authorization_as_sent = nullptr);

// The end of a request at the client's end of stream: none when the parser
// holds a whole request, end_of_stream when it holds nothing, else
// partial_message.
beast::error_code finish_request_at_eof(HttpRequestParser& parser);

// The reply to a request that failed to read with `ec`: 413 for a body over
// the limit, 431 for a header, field or trailer too large, 400 for any other
// fault of the request; none where the client has gone or timed out, and
// the connection is just closed.
std::optional<Response> read_refusal(const beast::error_code& ec);

namespace session_io {

// The TCP stream's deadline; an in-memory stream has none.
template <class Stream>
void expire_after(Stream& stream, std::chrono::seconds after) {
  if constexpr (requires { stream.expires_after(after); }) stream.expires_after(after);
}

template <class Stream>
void expire_never(Stream& stream) {
  if constexpr (requires { stream.expires_never(); }) stream.expires_never();
}

// Ends the sending side; the client reads the end after the last reply.
template <class Stream>
void shutdown_send(Stream& stream) {
  if constexpr (requires { stream.socket(); }) {
    beast::error_code ignored;
    stream.socket().shutdown(asio::socket_base::shutdown_send, ignored);
  } else {
    stream.close();
  }
}

// Reads one request into `parser`, from what `buffer` holds and then from
// `stream`; the bytes after it stay in `buffer`. The parser runs here, in
// the session's own coroutine rather than inside a Beast read operation,
// so that what it throws stays in this session. With `stopped_for_continue`,
// a header that awaits 100 Continue ends the read there (no error, the
// flag set); the caller answers it and reads on. `authorization_as_sent`
// as put_request_bytes has it.
template <class Stream>
asio::awaitable<beast::error_code> read_request(Stream& stream, beast::flat_buffer& buffer,
                                                HttpRequestParser& parser,
                                                std::string& authorization_as_sent,
                                                bool* stopped_for_continue = nullptr) {
  bool at_eof = false;
  for (;;) {
    if (buffer.size() != 0) {
      const beast::error_code ec = put_request_bytes(parser, buffer, &authorization_as_sent);
      if (ec != http::error::need_more) co_return ec;
    }
    if (stopped_for_continue && !at_eof && awaits_continue(parser)) {
      *stopped_for_continue = true;
      co_return beast::error_code{};
    }
    if (at_eof) co_return finish_request_at_eof(parser);
    const std::size_t room =
        std::min<std::size_t>(kSessionBufferBytes, buffer.max_size() - buffer.size());
    if (room == 0) co_return http::error::buffer_overflow;
    beast::error_code ec;
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      at_eof = true;
    } else if (ec) {
      co_return ec;
    }
  }
}

// The interim reply that lets the client send the body it holds back.
template <class Stream>
asio::awaitable<void> write_continue(Stream& stream, beast::error_code& ec) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  expire_after(stream, kSessionIoTimeout);
  co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream>
asio::awaitable<void> write_reply(Stream& stream, Response reply, unsigned version, bool keep_alive,
                                  beast::error_code& ec) {
  expire_after(stream, kSessionIoTimeout);
  if (reply.shared_body) {
    const std::shared_ptr<const std::string> body = std::move(reply.shared_body);
    auto res = to_beast_shared_response(std::move(reply), *body, version, keep_alive);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  auto res = to_beast_response(std::move(reply), version, keep_alive);
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// Reads and drops what the client still sends, for a short while, so that
// the connection closes after it. The session's own buffer takes the bytes:
// a local array would sit in every connection's coroutine frame.
template <class Stream>
asio::awaitable<void> drain_for_linger(Stream& stream, beast::flat_buffer& buffer) {
  expire_after(stream, kSessionLingerTimeout);
  beast::error_code drained;
  while (!drained) {
    buffer.consume(buffer.size());
    co_await stream.async_read_some(buffer.prepare(kSessionBufferBytes),
                                    asio::redirect_error(asio::use_awaitable, drained));
  }
}

}  // namespace session_io

// Serves the requests of one connection on `stream` (see the top of this
// header), each through `handle`; the session ends with `upgrade` where the
// handler accepted a WebSocket handshake. A request that awaits 100
// Continue gets it before its body is read, or, where `check_head` refuses
// it, that final reply at once, and the connection then closes.
template <class Stream>
asio::awaitable<void> serve_http_connection(Stream& stream, HttpRequestHandler handle,
                                            HttpUpgradeHandler upgrade,
                                            HttpHeadCheck check_head = {}) {
  beast::flat_buffer buffer(kSessionBufferBytes);
  beast::error_code ec;
  // A reply sent before the whole request was read: closing at once would
  // reset the connection while the client still sends, and the reset can
  // reach the client before it has read the reply.
  bool refused_unread = false;
  for (;;) {
    HttpRequestParser parser;
    parser.body_limit(kRequestBodyLimitBytes);
    session_io::expire_after(stream, kSessionIoTimeout);
    bool stopped_for_continue = false;
    std::string authorization_as_sent;
    ec = co_await session_io::read_request(stream, buffer, parser, authorization_as_sent,
                                           &stopped_for_continue);
    if (!ec && stopped_for_continue) {
      std::optional<Response> refused;
      if (check_head) refused = check_head(request_head(parser, authorization_as_sent));
      if (refused) {
        co_await session_io::write_reply(stream, std::move(*refused), parser.get().version(), false,
                                         ec);
        refused_unread = true;
        break;
      }
      co_await session_io::write_continue(stream, ec);
      if (ec) break;
      session_io::expire_after(stream, kSessionIoTimeout);
      ec = co_await session_io::read_request(stream, buffer, parser, authorization_as_sent);
    }
    if (ec) {
      // A Content-Length over the limit fails right after the last field,
      // before the parser counts the header as done; the fields are all there.
      const bool header_read = parser.is_header_done() || ec == http::error::body_limit;
      const unsigned version = parser.get().version();
      std::optional<Response> reply;
      if (header_read && is_otlp_target(parser.get().target())) {
        // The OTLP receiver answers a body it could not have in its own form.
        auto released = parser.release();
        Request partial = to_request(released, authorization_as_sent);
        partial.body.clear();
        partial.body_failure =
            ec == http::error::body_limit ? BodyFailure::too_large : BodyFailure::read_failed;
        reply = co_await handle(std::move(partial));
      } else {
        reply = read_refusal(ec);
      }
      if (reply) {
        co_await session_io::write_reply(stream, std::move(*reply), version, false, ec);
        refused_unread = true;
      }
      break;
    }
    session_io::expire_never(stream);
    HttpRequestMessage req = parser.release();
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    Response reply = co_await handle(to_request(req, authorization_as_sent));
    if (reply.upgrade_websocket) {
      if (version >= 11) {
        co_await upgrade(std::move(req));
        co_return;
      }
      // HTTP/1.0 has no upgrade mechanism.
      reply = text_response(
          426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    co_await session_io::write_reply(stream, std::move(reply), version, keep_alive, ec);
    if (ec || !keep_alive) break;
  }
  session_io::shutdown_send(stream);
  if (refused_unread) co_await session_io::drain_for_linger(stream, buffer);
}

}  // namespace kf::server
