// run_blocking_caught: a job's value, or the text of what it threw, whether
// the job ran on a pool or in place; either way the awaiting coroutine
// resumes on its own executor.
#include "server/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kf::server {

// A job that notes the thread it ran on. Outside the anonymous namespace:
// coroutine frames hold it.
struct ThreadNotingJob {
  std::function<int()> job;
  std::thread::id* ran_on;
  int operator()() const {
    *ran_on = std::this_thread::get_id();
    return job();
  }
};

namespace {

namespace asio = boost::asio;

struct CaughtCase {
  const char* name;
  std::function<int()> job;
  std::optional<int> value;
  std::string failure;
};

// Where a caught job ran and where its caller resumed, with its outcome.
struct CaughtRun {
  BlockingOutcome<int> outcome;
  std::thread::id ran_on;
  std::thread::id resumed_on;
};

// Awaits `job` through run_blocking_caught on an I/O context run by this
// thread.
CaughtRun run_caught(asio::thread_pool* pool, const std::function<int()>& job) {
  CaughtRun run;
  asio::io_context io;
  const ThreadNotingJob noting{job, &run.ran_on};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        run.outcome = co_await run_blocking_caught(pool, noting);
        run.resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  return run;
}

TEST(RunBlockingCaught, ValueOrWhatTheJobThrewOnAPoolOrInPlace) {
  const CaughtCase cases[] = {
      {"value", [] { return 7; }, 7, ""},
      {"std::exception", []() -> int { throw std::runtime_error("disk gone"); }, std::nullopt,
       "disk gone"},
      {"anything else", []() -> int { throw 42; }, std::nullopt, "unknown exception"},
  };
  asio::thread_pool pool(1);
  for (asio::thread_pool* p : {&pool, static_cast<asio::thread_pool*>(nullptr)}) {
    const char* where = p != nullptr ? "pool" : "in place";
    for (const auto& c : cases) {
      const CaughtRun run = run_caught(p, c.job);
      EXPECT_EQ(run.outcome.value, c.value) << where << ", " << c.name;
      EXPECT_EQ(run.outcome.failure, c.failure) << where << ", " << c.name;
      EXPECT_EQ(run.ran_on != std::this_thread::get_id(), p != nullptr) << where << ", " << c.name;
      EXPECT_EQ(run.resumed_on, std::this_thread::get_id()) << where << ", " << c.name;
    }
  }
  pool.join();
}

}  // namespace
}  // namespace kf::server
