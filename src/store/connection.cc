#include "store/connection.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "store/sqlite.h"
#include "store/trace_store.h"

namespace kf::store_detail {
namespace {

// Every running connection thread, so the process can stop them before it
// exits. Never destroyed: detached threads may still use it while static
// objects are being torn down.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::weak_ptr<Channel>> channels;
  std::size_t running = 0;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void stop_at_exit() { stop_store_threads(); }

void register_thread(const std::shared_ptr<Channel>& channel) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(stop_at_exit); });
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.channels, [](const std::weak_ptr<Channel>& c) { return c.expired(); });
  r.channels.push_back(channel);
  ++r.running;
}

void unregister_thread() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  --r.running;
  r.cv.notify_all();
}

void serve(std::shared_ptr<Channel> channel, std::optional<std::string> path,
           std::shared_ptr<OpenOutcome> outcome) {
  {
    auto db = path ? sqlite::Database::open(*path) : sqlite::Database::open_in_memory();
    if (!db) {
      outcome->failure = std::move(db.error());
      channel->close();
      // The open's own request, and anything queued, answer without a database.
      while (auto request = channel->pop()) request->run(nullptr);
    } else {
      while (auto request = channel->pop()) request->run(&*db);
    }
  }  // the database closes here, before the thread counts as ended
  unregister_thread();
}

}  // namespace

void Channel::push(Request request) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      queue_.push_back(std::move(request));
      cv_.notify_one();
      return;
    }
  }
  request.run(nullptr);
}

std::optional<Request> Channel::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  std::optional<Request> out(std::move(queue_.front()));
  queue_.pop_front();
  return out;
}

void Channel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Sender::Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

Sender::~Sender() { channel_->close(); }

void Sender::push(Request request) const { channel_->push(std::move(request)); }

Status start_connection_thread(std::shared_ptr<Channel> channel, std::optional<std::string> path,
                               std::shared_ptr<OpenOutcome> outcome) {
  register_thread(channel);
  try {
    std::thread(serve, std::move(channel), std::move(path), std::move(outcome)).detach();
  } catch (const std::system_error& e) {
    unregister_thread();
    return fail(std::string("cannot start the connection thread: ") + e.what());
  }
  return {};
}

}  // namespace kf::store_detail

namespace kf {

void stop_store_threads(std::chrono::milliseconds limit) {
  {
    auto& r = store_detail::registry();
    std::lock_guard lock(r.mu);
    for (const auto& weak : r.channels) {
      if (auto channel = weak.lock()) channel->close();
    }
  }
  wait_for_store_threads(limit);
}

bool wait_for_store_threads(std::chrono::milliseconds limit) {
  auto& r = store_detail::registry();
  std::unique_lock lock(r.mu);
  return r.cv.wait_for(lock, limit, [&] { return r.running == 0; });
}

std::size_t running_store_threads() {
  auto& r = store_detail::registry();
  std::lock_guard lock(r.mu);
  return r.running;
}

}  // namespace kf
