// The async runtime of the service: the I/O context whose threads run the
// connection and request coroutines, and the blocking pool for jobs that
// would hold an I/O thread too long (gzip decoding, spool writes, exports).
// Thread-safety: both executors may be used from any thread.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kf::server {

class Runtime {
 public:
  // `io_threads` threads will run the I/O context once run() is called;
  // the blocking pool's threads start now.
  Runtime(std::size_t io_threads, std::size_t blocking_threads)
      : io_threads_(io_threads == 0 ? 1 : io_threads), blocking_(blocking_threads) {}

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  std::size_t io_threads() const { return io_threads_; }

 private:
  std::size_t io_threads_;
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
};

}  // namespace kf::server
