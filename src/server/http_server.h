// The service's runtime and HTTP/1.1 server: a multi-thread Boost.Asio I/O
// context (one thread per processor the process may run on, at least two)
// with a blocking pool beside it (one thread per core, at least four) for work that
// must not hold an I/O thread (gzip, spool writes, exports), a TCP listener
// and one keep-alive session coroutine per connection, each request handed
// to the Router. A failed accept is retried; the server runs until stop().
// Boost.Asio and Beast stay inside the source file.
// Thread-safety: create, listen and serve/start from one thread; stop() and
// local_port() from any.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "platform/net_address.h"
#include "server/router.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kf::server {

class Runtime;

class HttpServer {
 public:
  // Starts the runtime's threads. Fails with "Failed building the Runtime"
  // over the system's reason.
  static Result<std::unique_ptr<HttpServer>> create();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `address`; fails with the system's reason alone
  // ("Address already in use").
  Status listen(const platform::SocketAddress& address);
  // The port the listener is bound to (the chosen one for port 0).
  std::uint16_t local_port() const;

  // Serves `router` on the listener and blocks until stop(); the calling
  // thread joins the I/O threads.
  Status serve(Router router);
  // The same in the background: returns at once.
  void start(Router router);
  // Stops accepting and ends every session; serve() then returns.
  void stop();

  // The runtime, for routes that need its blocking pool.
  Runtime& runtime();
  // The runtime's blocking pool, for AppState::blocking.
  boost::asio::thread_pool* blocking_pool();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kf::server
