#include "server/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "server/otlp_receiver.h"
#include "server/runtime.h"
#include "server/ws_session.h"

namespace kf::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long a connection may take to send one request, or to take one reply.
constexpr std::chrono::seconds kIoTimeout{60};
// How long a refused request's unread body is still drained after the reply.
constexpr std::chrono::seconds kLingerTimeout{2};

// The router's view of `in`, whose body it takes; the headers stay, for a
// WebSocket handshake to complete.
Request to_request(http::request<http::string_body>& in) {
  Request out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  for (const auto& field : in) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(in.body());
  return out;
}

http::response<http::string_body> to_beast_response(Response&& in, unsigned version,
                                                    bool keep_alive) {
  http::response<http::string_body> out(static_cast<http::status>(in.status), version);
  for (auto& [name, value] : in.headers) out.insert(name, value);
  out.body() = std::move(in.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

// Whether a request target names the OTLP receiver's path.
bool is_otlp_target(std::string_view target) {
  Request probe;
  probe.target = std::string(target);
  return probe.path() == kOtlpTracesPath;
}

asio::awaitable<void> write_reply(beast::tcp_stream& stream, Response reply, unsigned version,
                                  bool keep_alive, beast::error_code& ec) {
  auto res = to_beast_response(std::move(reply), version, keep_alive);
  stream.expires_after(kIoTimeout);
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// One connection, on its own strand: requests in turn until the client
// closes, asks to close, or a read or write fails, or until an accepted
// WebSocket handshake hands the connection to the event stream.
asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<const Router> router) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::error_code ec;
  // A reply sent before the whole request was read: closing at once would
  // reset the connection while the client still sends, and the reset can
  // reach the client before it has read the reply.
  bool refused_unread = false;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimitBytes);
    stream.expires_after(kIoTimeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // A Content-Length over the limit fails right after the last field,
    // before the parser counts the header as done; the fields are all there.
    const bool header_read = parser.is_header_done() || ec == http::error::body_limit;
    if (ec && header_read && is_otlp_target(parser.get().target())) {
      // The OTLP receiver answers a body it could not have in its own form.
      const unsigned version = parser.get().version();
      auto released = parser.release();
      Request partial = to_request(released);
      partial.body.clear();
      partial.body_failure =
          ec == http::error::body_limit ? BodyFailure::too_large : BodyFailure::read_failed;
      Response reply = co_await router->handle(std::move(partial));
      co_await write_reply(stream, std::move(reply), version, false, ec);
      refused_unread = true;
      break;
    }
    if (ec == http::error::body_limit) {
      co_await write_reply(stream,
                           text_response(413, "Failed to buffer the request body: length limit exceeded"),
                           parser.get().version(), false, ec);
      refused_unread = true;
      break;
    }
    if (ec) break;
    stream.expires_never();
    http::request<http::string_body> req = parser.release();
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    Response reply = co_await router->handle(to_request(req));
    if (reply.upgrade_websocket) {
      if (version >= 11) {
        co_await run_ws_session(std::move(stream), std::move(req), router->state());
        co_return;
      }
      // HTTP/1.0 has no upgrade mechanism.
      reply = text_response(
          426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    co_await write_reply(stream, std::move(reply), version, keep_alive, ec);
    if (ec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (refused_unread) {
    // Drain what the client still sends, for a short while, then close.
    // The session's own buffer takes the bytes: a local array would sit in
    // every connection's coroutine frame.
    stream.expires_after(kLingerTimeout);
    beast::error_code drained;
    while (!drained) {
      buffer.consume(buffer.size());
      co_await stream.async_read_some(buffer.prepare(64 * 1024),
                                      asio::redirect_error(asio::use_awaitable, drained));
    }
  }
}

}  // namespace

struct HttpServer::Impl {
  Impl(std::size_t io_threads, std::size_t blocking_threads)
      : runtime(io_threads, blocking_threads), acceptor(runtime.io()) {}

  Runtime runtime;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};

  asio::awaitable<void> accept_loop(std::shared_ptr<const Router> router) {
    asio::steady_timer backoff(runtime.io());
    for (;;) {
      beast::error_code ec;
      // Each connection gets a strand: a WebSocket's reader and forwarder
      // share its stream.
      tcp::socket socket = co_await acceptor.async_accept(
          asio::make_strand(runtime.io()), asio::redirect_error(asio::use_awaitable, ec));
      if (stopping) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a little and accept again.
        backoff.expires_after(std::chrono::milliseconds(20));
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      // A session that throws (out of memory) loses its connection only.
      const auto executor = socket.get_executor();
      asio::co_spawn(executor, run_session(std::move(socket), router),
                     [](std::exception_ptr) {});
    }
  }

  void launch(Router router) {
    auto shared = std::make_shared<const Router>(std::move(router));
    asio::co_spawn(runtime.io(), accept_loop(shared), asio::detached);
  }

  void run_threads(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      threads.emplace_back([this] { runtime.io().run(); });
    }
  }

  void join() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  stop();
  impl_->join();
  impl_->runtime.blocking_pool().join();
}

Result<std::unique_ptr<HttpServer>> HttpServer::create() {
  try {
    const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    auto impl = std::make_unique<Impl>(cores, std::max<std::size_t>(4, cores));
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(Error::with_cause("Failed building the Runtime", Error(e.what())));
  }
}

Status HttpServer::listen(const platform::SocketAddress& address) {
  asio::ip::address ip;
  if (address.ipv6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(address.bytes.begin(), address.bytes.end(), b.begin());
    ip = asio::ip::address_v6(b);
  } else {
    asio::ip::address_v4::bytes_type b;
    std::copy(address.bytes.begin(), address.bytes.begin() + 4, b.begin());
    ip = asio::ip::address_v4(b);
  }
  const tcp::endpoint endpoint(ip, address.port);
  auto& acceptor = impl_->acceptor;
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && address.ipv6) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return fail(ec.message());
  }
  return {};
}

std::uint16_t HttpServer::local_port() const {
  beast::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

Status HttpServer::serve(Router router) {
  impl_->launch(std::move(router));
  impl_->run_threads(impl_->runtime.io_threads() - 1);
  try {
    impl_->runtime.io().run();
  } catch (const std::exception& e) {
    stop();
    impl_->join();
    return fail(e.what());
  }
  impl_->join();
  return {};
}

void HttpServer::start(Router router) {
  impl_->launch(std::move(router));
  impl_->run_threads(impl_->runtime.io_threads());
}

void HttpServer::stop() {
  impl_->stopping = true;
  asio::post(impl_->runtime.io(), [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->runtime.io().stop();
}

Runtime& HttpServer::runtime() { return impl_->runtime; }

boost::asio::thread_pool* HttpServer::blocking_pool() { return &impl_->runtime.blocking_pool(); }

}  // namespace kf::server
