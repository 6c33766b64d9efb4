// The async runtime of the service: the I/O context whose threads run the
// connection and request coroutines, and the blocking pool for jobs that
// would hold an I/O thread too long (gzip decoding, spool writes, exports).
// Coroutines hand such a job to run_blocking, or to run_blocking_caught when
// it may throw.
// Thread-safety: both executors may be used from any thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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

// Runs `job` on `pool` and resumes the awaiting coroutine on its own
// executor with the job's result; without a pool the job runs at once on the
// caller's thread. The job must not throw: run_blocking_caught takes one that
// may.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking(boost::asio::thread_pool* pool,
                                                                Job job) {
  using R = std::invoke_result_t<Job&>;
  if (pool == nullptr) co_return job();
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [pool](auto handler, Job work) {
        auto guard = boost::asio::make_work_guard(handler);
        boost::asio::post(*pool, [handler = std::move(handler), guard = std::move(guard),
                                  work = std::move(work)]() mutable {
          R result = work();
          auto ex = boost::asio::get_associated_executor(handler, guard.get_executor());
          boost::asio::post(ex,
                            [handler = std::move(handler), result = std::move(result)]() mutable {
                              std::move(handler)(std::move(result));
                            });
          guard.reset();
        });
      },
      boost::asio::use_awaitable, std::move(job));
}

// What a job run by run_blocking_caught left: its value, or why it did not
// run to its end (it threw). A named type: coroutine frames hold it.
template <class T>
struct BlockingOutcome {
  std::optional<T> value;
  std::string failure;
};

// The text of the exception being handled: its what(), or "unknown
// exception". Only inside a catch block.
inline std::string caught_failure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `job`, which may throw, on this thread: its value, or the exception
// as the failure text (caught_failure).
template <class Job>
BlockingOutcome<std::invoke_result_t<Job&>> run_caught(Job& job) {
  BlockingOutcome<std::invoke_result_t<Job&>> out;
  try {
    out.value.emplace(job());
  } catch (...) {
    out.failure = caught_failure();
  }
  return out;
}

// run_blocking for a job that may throw: the exception is caught where the
// job ran and comes back as the failure text (run_caught).
template <class Job>
boost::asio::awaitable<BlockingOutcome<std::invoke_result_t<Job&>>> run_blocking_caught(
    boost::asio::thread_pool* pool, Job job) {
  // A named local: g++ 12 destroys a temporary inside co_await twice.
  auto guarded = [job = std::move(job)]() mutable { return run_caught(job); };
  co_return co_await run_blocking(pool, std::move(guarded));
}

}  // namespace kf::server
