#include "server/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "platform/processors.h"
#include "server/http_session.h"
#include "server/runtime.h"
#include "server/ws_session.h"

namespace kf::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One connection, on its own strand: the HTTP session, until an accepted
// WebSocket handshake hands the connection to the event stream.
asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<const Router> router) {
  beast::tcp_stream stream(std::move(socket));
  // Named, not built inside the co_await: g++ 12 destroys such temporaries
  // twice.
  HttpRequestHandler handle = [&router](Request request) {
    return router->handle(std::move(request));
  };
  HttpUpgradeHandler upgrade = [&stream, &router](HttpRequestMessage request) {
    return run_ws_session(std::move(stream), std::move(request), router->state());
  };
  HttpHeadCheck check_head = [&router](const Request& head) {
    return router->refusal_before_body(head);
  };
  co_await serve_http_connection(stream, std::move(handle), std::move(upgrade),
                                 std::move(check_head));
}

// Runs `io` until it is stopped. A handler that throws out of a Beast or
// Asio operation takes that operation, and the connection it served, with
// it; the context is run again, so that no connection ends the server.
void run_io_context(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception&) {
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
      asio::co_spawn(executor, run_session(std::move(socket), router), [](std::exception_ptr) {});
    }
  }

  void launch(Router router) {
    auto shared = std::make_shared<const Router>(std::move(router));
    asio::co_spawn(runtime.io(), accept_loop(shared), asio::detached);
  }

  void run_threads(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      threads.emplace_back([this] { run_io_context(runtime.io()); });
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
    // One I/O thread per processor the process may run on: more only pass
    // requests between threads that wait for the same processors. The
    // blocking pool's threads mostly wait for the disk, so it keeps a thread
    // per processor of the machine.
    const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    const std::size_t usable = std::max<std::size_t>(2, platform::usable_processor_count());
    auto impl = std::make_unique<Impl>(std::min(cores, usable), std::max<std::size_t>(4, cores));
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
  run_io_context(impl_->runtime.io());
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
