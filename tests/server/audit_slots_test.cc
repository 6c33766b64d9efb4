// The bound on concurrent audits: the slots never admit more holders than
// they have, hand a freed slot to the first waiter, and an audit that waits
// for a slot is answered normally once one frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "server/async_slots.h"
#include "server_test_util.h"

namespace kf::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsyncSlotsTest, NeverMoreHoldersThanSlotsAndWaitersServedInOrder) {
  // One thread gives a fixed start order that can be checked at the end; four threads make the
  // holders really race for the slots and the counters.
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    asio::io_context io;
    AsyncSlots slots(3);
    std::atomic<int> active{0};
    std::atomic<int> peak{0};
    std::mutex order_mutex;
    std::vector<int> order;
    constexpr int kHolders = 12;
    for (int i = 0; i < kHolders; ++i) {
      // The locals are captured by reference, which holds because run() and the joins finish
      // before they go out of scope. `i` is copied, since the loop moves on before the coroutine
      // uses it.
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            // Declared first, so destroyed last: `active` has dropped before the slot goes to a
            // waiter. The other way round, a new holder could count itself beside one that is
            // leaving, and the peak could read 4.
            const AsyncSlots::Permit permit = co_await slots.acquire();
            {
              // The lock's block closes before the timer wait; a coroutine suspended with the
              // mutex held could resume on another thread and unlock it there.
              const std::lock_guard<std::mutex> hold(order_mutex);
              order.push_back(i);
            }
            const int now = ++active;
            int seen = peak.load();
            // Raises the peak to `now` unless it is already as high. With now = 3 and seen = 2 the
            // exchange stores 3; if another thread stored 3 first, the failed exchange reloads
            // seen as 3 and the loop ends.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Holding the slot across a suspension lets the other holders pile up. Without it, one
            // thread would finish a holder before starting the next and the peak would stay at 1.
            asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
            co_await timer.async_wait(asio::use_awaitable);
            --active;
          },
          asio::detached);
    }
    std::vector<std::thread> runners;
    // Counts from 1 because the calling thread runs the context too: 4 means three extra threads.
    for (std::size_t t = 1; t < threads; ++t) runners.emplace_back([&] { io.run(); });
    io.run();
    for (auto& r : runners) r.join();
    // Equality checks both sides: the bound of 3 holds, and all three slots are really in use at
    // once.
    EXPECT_EQ(peak.load(), 3);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kHolders));
    if (threads == 1) {
      // One thread starts the holders in the order spawned, so the waiters
      // queue in that order too.
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
  }
}

TEST(AsyncSlotsTest, MovedPermitLetsGoOnce) {
  asio::io_context io;
  AsyncSlots slots(1);
  int acquired = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        AsyncSlots::Permit first = co_await slots.acquire();
        AsyncSlots::Permit moved = std::move(first);
        ++acquired;
        moved = AsyncSlots::Permit();  // released here, not again by `first`
        // With a single slot, this acquire can finish only because the assignment above gave the
        // slot back.
        const AsyncSlots::Permit second = co_await slots.acquire();
        ++acquired;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(acquired, 2);
  // Both permits are gone: the one slot is free again, once.
  asio::io_context again;
  int later = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        again,
        [&]() -> asio::awaitable<void> {
          const AsyncSlots::Permit p = co_await slots.acquire();
          ++later;
        },
        asio::detached);
  }
  again.run();
  EXPECT_EQ(later, 2);
}

std::string slot_test_trace(int n) {
  return "{\"trace\":{\"trace_id\":\"slot-" + std::to_string(n) +
         "\",\"agent_name\":\"slots\",\"framework\":\"native\",\"steps\":["
         "{\"id\":1,\"type\":\"reasoning\",\"content\":\"plan the lookup\",\"tokens\":40},"
         "{\"id\":2,\"type\":\"tool_call\",\"content\":\"look up\",\"tokens\":25,"
         "\"tool_name\":\"lookup\",\"tool_success\":true}]},\"hermetic\":true}";
}

TEST(AuditSlotsRouteTest, AuditsBeyondTheSlotsWaitAndAreAnsweredNormally) {
  // Four threads against one slot, so it is the slot and not a busy pool that keeps the audits
  // waiting.
  asio::thread_pool blocking(4);
  AppState state = test::app_state(*TraceStore::open_in_memory().wait());
  state.blocking = &blocking;
  // Set before the router is built from `state`; the shared pointer lets the test hold a slot of
  // the same object the router uses.
  state.audit_slots = std::make_shared<AsyncSlots>(1);
  const Router router(state, Router::Options{});

  asio::io_context io;
  std::atomic<int> answered{0};
  std::vector<int> statuses(6, 0);
  bool held_released = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The one slot is held while the audits are posted: none may finish.
        AsyncSlots::Permit held = co_await state.audit_slots->acquire();
        for (int i = 0; i < 6; ++i) {
          asio::co_spawn(
              io,
              [&, i]() -> asio::awaitable<void> {
                Request req =
                    test::request("POST", "/api/audit", {{"Content-Type", "application/json"}});
                req.body = slot_test_trace(i);
                const Response r = co_await router.handle(std::move(req));
                statuses[static_cast<std::size_t>(i)] = r.status;
                ++answered;
              },
              asio::detached);
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        // Suspending here lets the six audits run up to their wait for the slot on this same
        // thread.
        co_await timer.async_wait(asio::use_awaitable);
        EXPECT_EQ(answered.load(), 0);
        held = AsyncSlots::Permit();
        held_released = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(held_released);
  EXPECT_EQ(answered.load(), 6);
  // The statuses start at 0, so an audit that was never answered fails here as well.
  for (int s : statuses) EXPECT_EQ(s, 200);
}

}  // namespace
}  // namespace kf::server
