// Store calls awaited from Boost.Asio coroutines: results arrive on the
// coroutine's executor, concurrent coroutines share one connection in
// arrival order, multi-request calls chain, and a stopped store answers
// "ConnectionClosed" instead of leaving a coroutine suspended.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "store/sqlite.h"
#include "store/store_awaitable.h"
#include "store/trace_store.h"
#include "support/temp_dir.h"

namespace kf {
namespace {

namespace asio = boost::asio;

Trace trace(std::string id, std::string agent) {
  Trace t;
  t.trace_id = std::move(id);
  t.agent_name = std::move(agent);
  t.framework = "raw";
  return t;
}

TEST(StoreAwaitable, OpenSaveAndReadFromCoroutines) {
  asio::io_context io;
  const auto io_thread = std::this_thread::get_id();
  std::vector<std::string> ids;
  std::optional<DashboardStats> dashboard;
  bool resumed_on_io_thread = true;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto store = co_await async_wait(TraceStore::open_in_memory());
        EXPECT_TRUE(store) << store.error().chained();
        if (!store) co_return;
        for (const char* id : {"a", "b", "c"}) {
          auto saved = co_await async_wait(store->save_trace(trace(id, "x"), std::nullopt));
          EXPECT_TRUE(saved);
          resumed_on_io_thread = resumed_on_io_thread && std::this_thread::get_id() == io_thread;
        }
        auto rows = co_await async_wait(store->all_stored());
        EXPECT_TRUE(rows);
        for (const auto& r : *rows) ids.push_back(r.trace.trace_id);
        // Two requests, the second issued from the first one's answer.
        auto d = co_await async_wait(store->dashboard_stats());
        EXPECT_TRUE(d);
        dashboard = *d;
      },
      asio::detached);
  io.run();

  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(resumed_on_io_thread);
  ASSERT_TRUE(dashboard);
  EXPECT_EQ(dashboard->total_traces, 3u);
  EXPECT_EQ(dashboard->total_agents, 1u);
}

TEST(StoreAwaitable, ConcurrentCoroutinesOnAPool) {
  auto store = TraceStore::open_in_memory().wait();
  ASSERT_TRUE(store);
  asio::thread_pool pool(4);
  constexpr int kTasks = 40;
  std::atomic<int> ok{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          auto id = "t" + std::to_string(i);
          auto saved = co_await async_wait(store->save_trace(trace(id, "x"), std::nullopt));
          auto got = co_await async_wait(store->get_trace(id));
          if (saved && got && *got && (*got)->trace.trace_id == id) ++ok;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(ok.load(), kTasks);
  EXPECT_EQ(store->all_stored().wait()->size(), static_cast<std::size_t>(kTasks));
}

TEST(StoreAwaitable, StoppedStoreResumesWithConnectionClosed) {
  auto store = TraceStore::open_in_memory().wait();
  ASSERT_TRUE(store);
  stop_store_threads();
  asio::io_context io;
  std::optional<Error> error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto rows = co_await async_wait(store->list_kb_entries());
        if (!rows) error = rows.error();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->chained(), "list_kb_entries: ConnectionClosed");
}

// The process ends (exit 1, as the audit gates do) with saves still queued:
// the exit stops the store thread only after it has run them, so the file
// holds every queued row and is intact.
TEST(StoreAwaitableDeathTest, ExitRunsTheQueuedSavesFirst) {
  // The child process runs this test again from its start: it finds the
  // parent's folder in the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const char* kDirVar = "KF_STORE_EXIT_TEST_DIR";
  if (!platform::get_env(kDirVar)) {
    ASSERT_TRUE(platform::set_env(kDirVar, dir.path()));
  }
  const std::string path = *platform::get_env(kDirVar) + "/exit.db";
  constexpr int kSaves = 100;
  EXPECT_EXIT(
      {
        auto store = TraceStore::open(path).wait();
        if (!store) std::exit(3);
        asio::io_context io;
        for (int i = 0; i < kSaves; ++i) {
          asio::co_spawn(
              io,
              [&, i]() -> asio::awaitable<void> {
                co_await async_wait(
                    store->save_trace(trace("t" + std::to_string(i), "x"), std::nullopt));
              },
              asio::detached);
        }
        io.poll();  // every coroutine has queued its save; none has its answer
        std::exit(1);
      },
      ::testing::ExitedWithCode(1), "");

  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db);
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(check->column_text(0), "ok");
  auto count = db->prepare("SELECT count(*) FROM traces");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(count->column_int64(0), kSaves);
  ASSERT_TRUE(platform::unset_env(kDirVar));
}

}  // namespace
}  // namespace kf
