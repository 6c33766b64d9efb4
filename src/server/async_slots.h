// A counting semaphore for coroutines: at most N holders at once, the others
// suspended in arrival order until a holder lets go. The service bounds its
// concurrent audits with one, so peak memory stays near that many audits
// however many requests arrive together; waiting is no error.
// Thread-safety: acquire and release may run on any thread; a waiter resumes
// on its own coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kf::server {

class AsyncSlots {
 public:
  // Lets its slot go when destroyed; moved-from permits hold none.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSlots* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    AsyncSlots* owner_ = nullptr;
  };

  // `count` slots; 0 is read as 1.
  explicit AsyncSlots(std::size_t count);
  AsyncSlots(const AsyncSlots&) = delete;
  AsyncSlots& operator=(const AsyncSlots&) = delete;

  // Completes with a permit once a slot is free.
  boost::asio::awaitable<Permit> acquire();

  std::size_t capacity() const { return capacity_; }

 private:
  void release();

  const std::size_t capacity_;
  std::mutex mutex_;
  std::size_t free_;
  // Each resumes its coroutine on that coroutine's executor.
  std::deque<std::move_only_function<void()>> waiters_;
};

// The number of audits the service runs at once: the machine's processors,
// at least 2.
std::size_t default_audit_slot_count();

}  // namespace kf::server
