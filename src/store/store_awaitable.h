// Awaiting store calls from Boost.Asio coroutines: `co_await
// async_wait(store.all_stored())` suspends the coroutine while the
// connection thread works and resumes it on its own executor with the
// result; no thread of the caller blocks. Kept apart from the store header
// so that only the server's sources pay for Asio.
// Thread-safety: as StoreCall; the coroutine resumes on its executor.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "store/store_call.h"

namespace kf {

// g++ 12 false positive: it pairs the inlined Asio frame allocator's new with the wrong delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
boost::asio::awaitable<Result<T>> async_wait(StoreCall<T> call) {
  using Next = typename StoreCall<T>::Next;
  while (!call.is_ready()) {
    auto pending = std::move(call).take_pending();
    Next next =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Next)>(
            [](auto handler, typename StoreCall<T>::Pending p) {
              // The work guard keeps the executor's context running until the
              // answer has been posted back to it.
              auto work = boost::asio::make_work_guard(handler);
              StoreCall<T>::send(std::move(p), [handler = std::move(handler),
                                                work = std::move(work)](Next answer) mutable {
                auto ex = boost::asio::get_associated_executor(handler, work.get_executor());
                boost::asio::post(
                    ex, [handler = std::move(handler), answer = std::move(answer)]() mutable {
                      std::move(handler)(std::move(answer));
                    });
                work.reset();
              });
            },
            boost::asio::use_awaitable, std::move(pending));
    call = next();
  }
  co_return std::move(call).take_outcome();
}
#pragma GCC diagnostic pop

}  // namespace kf
