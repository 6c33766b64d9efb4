// A store operation as a value: `StoreCall<T>` is either finished (it holds
// its Result<T>) or waits for one request to the store's connection thread,
// whose answer continues on the caller's side (decoding, filtering, a further
// request). Every TraceStore operation returns one; nothing is sent until a
// driver runs it:
//   - `std::move(call).wait()` blocks the calling thread (the commands);
//   - `async_wait(std::move(call))` in store/store_awaitable.h suspends a
//     Boost.Asio coroutine instead (the server), without blocking a thread;
//   - `StoreCall::send` queues one request and hands its answer to a
//     function, for a caller that sends it from another thread.
// Work on the connection thread touches only what its closure captured
// (copies of keys and texts), so callers' data never crosses threads.
//
// Thread-safety: a call is used by one caller at a time; any number of calls
// to the same store may run from any threads at once. Never wait on a call
// from inside a step (that is, on the connection thread): it would wait for
// itself.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/error.h"

namespace kf {

template <class T>
class StoreCall;

namespace store_detail {

// One connection thread's database and what it keeps between requests
// (store/connection.h).
class Connection;

// One unit of work for a connection thread. Its function runs exactly once:
// on the connection thread with its open connection, or with nullptr when the
// connection is gone (pushed after the thread ended, or dropped unrun), so
// every waiting caller gets an answer.
class Request {
 public:
  using Fn = std::move_only_function<void(Connection*)>;

  explicit Request(Fn fn) : fn_(std::move(fn)) {}
  Request(Request&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  Request& operator=(Request&&) = delete;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    if (fn_) run(nullptr);
  }

  void run(Connection* db) {
    Fn fn = std::exchange(fn_, nullptr);
    fn(db);
  }

 private:
  Fn fn_;
};

class Channel;

// The sending end of one store's request queue. The connection thread ends
// once the last Sender is gone and the queue is empty; a TraceStore handle
// and every pending call on it share one.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Queues `request`; a queue whose thread has ended runs it at once with
  // nullptr on the caller's thread.
  void push(Request request) const;
  // The same at the front of the queue, before the requests already waiting
  // (the readiness probe, which should wait only for the work in hand).
  void push_front(Request request) const;

 private:
  std::shared_ptr<Channel> channel_;
};

template <class R>
struct call_value;
template <class U>
struct call_value<StoreCall<U>> {
  using type = U;
};
template <class U>
struct call_value<std::expected<U, Error>> {
  using type = U;
};

}  // namespace store_detail

template <class T>
class [[nodiscard]] StoreCall {
 public:
  using value_type = T;
  // Runs on the caller's side once the connection has answered.
  using Next = std::move_only_function<StoreCall()>;
  // Runs on the connection thread with its open connection, or with nullptr
  // when the connection is gone; returns what the caller continues with.
  using Step = std::move_only_function<Next(store_detail::Connection*)>;

  struct Pending {
    std::shared_ptr<const store_detail::Sender> sender;
    Step step;
    // Queued ahead of the requests already waiting (Sender::push_front).
    bool urgent = false;
  };

  static StoreCall ready(Result<T> outcome) {
    return StoreCall(State(std::in_place_index<0>, std::move(outcome)));
  }
  static StoreCall request(std::shared_ptr<const store_detail::Sender> sender, Step step,
                           bool urgent = false) {
    return StoreCall(
        State(std::in_place_index<1>, Pending{std::move(sender), std::move(step), urgent}));
  }

  bool is_ready() const { return state_.index() == 0; }

  // Drivers take the state apart: the outcome of a finished call, or the
  // request of a waiting one.
  Result<T> take_outcome() && { return std::get<0>(std::move(state_)); }
  Pending take_pending() && { return std::get<1>(std::move(state_)); }

  // Queues a waiting call's request: `answered` gets what the caller
  // continues with, on the connection thread (on the sending thread when the
  // connection is gone). Every driver sends its requests through this.
  template <class Answered>
  static void send(Pending p, Answered answered) {
    store_detail::Request request(
        [step = std::move(p.step), answered = std::move(answered)](
            store_detail::Connection* c) mutable { answered(step(c)); });
    if (p.urgent) {
      p.sender->push_front(std::move(request));
    } else {
      p.sender->push(std::move(request));
    }
  }

  // Runs the call to its end, blocking the calling thread for each request.
  Result<T> wait() && {
    StoreCall call = std::move(*this);
    while (!call.is_ready()) {
      std::promise<Next> answer;
      std::future<Next> next = answer.get_future();
      send(std::move(call).take_pending(),
           [answer = std::move(answer)](Next n) mutable { answer.set_value(std::move(n)); });
      call = next.get()();
    }
    return std::move(call).take_outcome();
  }

  // Continues with `f(Result<T>)` on the caller's side once this call has
  // finished; `f` returns a Result<U> or a further StoreCall<U>. A finished
  // call runs `f` at once.
  template <class F>
  auto then(F f) && {
    using R = std::invoke_result_t<F&, Result<T>>;
    using U = typename store_detail::call_value<R>::type;
    if (is_ready()) return to_call<U>(f(std::move(*this).take_outcome()));
    Pending p = std::move(*this).take_pending();
    return StoreCall<U>::request(
        std::move(p.sender),
        [step = std::move(p.step), f = std::move(f)](store_detail::Connection* c) mutable ->
        typename StoreCall<U>::Next {
          Next n = step(c);
          return [n = std::move(n), f = std::move(f)]() mutable { return n().then(std::move(f)); };
        },
        p.urgent);
  }

 private:
  using State = std::variant<Result<T>, Pending>;
  explicit StoreCall(State state) : state_(std::move(state)) {}

  template <class U>
  static StoreCall<U> to_call(StoreCall<U> c) {
    return c;
  }
  template <class U>
  static StoreCall<U> to_call(Result<U> r) {
    return StoreCall<U>::ready(std::move(r));
  }

  State state_;
};

}  // namespace kf
