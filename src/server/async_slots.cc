#include "server/async_slots.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <utility>

namespace kf::server {
namespace {

// Resumes a suspended acquire through its own executor, never inline.
template <class Handler>
void resume_slot_waiter(Handler handler) {
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
}

}  // namespace

AsyncSlots::Permit& AsyncSlots::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

AsyncSlots::Permit::~Permit() {
  if (owner_ != nullptr) owner_->release();
}

AsyncSlots::AsyncSlots(std::size_t count)
    : capacity_(std::max<std::size_t>(count, 1)), free_(capacity_) {}

// g++ 12 false positive: in a unity batch it faults the coroutine frame's file-local members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
boost::asio::awaitable<AsyncSlots::Permit> AsyncSlots::acquire() {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (free_ > 0) {
          --free_;
          hold.unlock();
          resume_slot_waiter(std::move(handler));
          return;
        }
        waiters_.emplace_back(
            [handler = std::move(handler)]() mutable { resume_slot_waiter(std::move(handler)); });
      },
      boost::asio::use_awaitable);
  co_return Permit(this);
}
#pragma GCC diagnostic pop

void AsyncSlots::release() {
  std::unique_lock<std::mutex> hold(mutex_);
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  // The slot passes straight to the first waiter, so a newcomer cannot
  // overtake it.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  hold.unlock();
  next();
}

std::size_t default_audit_slot_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace kf::server
