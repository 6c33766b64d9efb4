#include "server/ws_session.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "server/ws.h"

namespace kf::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using WsStream = websocket::stream<beast::tcp_stream>;

// Wakes a forwarder that waits for its next event: the channel's waker posts
// a cancel of the timer to the session's strand, so a wake between looking
// and waiting is never lost. Shared with the waker, which may run on a
// sending thread after the session is gone.
struct WsWakeSignal {
  explicit WsWakeSignal(const asio::any_io_executor& ex) : timer(ex) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
};

namespace {

asio::awaitable<void> discard_incoming(WsStream& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buffer.clear();
  }
}

asio::awaitable<void> forward_events_to_ws(WsStream& ws, EventSubscription& subscription,
                                           std::shared_ptr<WsWakeSignal> signal) {
  for (;;) {
    EventFrame next = next_event_frame(subscription);
    if (next.kind == EventReceipt::Kind::event) {
      beast::error_code ec;
      ws.text(true);
      co_await ws.async_write(asio::buffer(next.text),
                              asio::redirect_error(asio::use_awaitable, ec));
      // The connection is gone.
      if (ec) co_return;
      continue;
    }
    // Nothing waiting. With the channel closed no wake comes, and the wait
    // lasts until the session stops this task.
    beast::error_code ec;
    co_await signal->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> run_ws_session(beast::tcp_stream stream,
                                     beast::http::request<beast::http::string_body> request,
                                     AppState state) {
  using namespace asio::experimental::awaitable_operators;
  stream.expires_never();
  WsStream ws(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(kWebSocketMessageLimit);

  // The stream's own protocol when the client offers it (beside, perhaps,
  // its token); the reply never names the token's protocol.
  Request offered;
  for (const auto& field : request) {
    if (field.name() == beast::http::field::sec_websocket_protocol) {
      offered.headers.emplace_back("sec-websocket-protocol", std::string(field.value()));
    }
  }
  if (const auto protocol = selected_ws_protocol(offered)) {
    ws.set_option(websocket::stream_base::decorator(
        [name = std::string(*protocol)](websocket::response_type& reply) {
          reply.set(beast::http::field::sec_websocket_protocol, name);
        }));
  }

  EventSubscription subscription = state.events.subscribe();
  beast::error_code ec;
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<WsWakeSignal>(ex);
  subscription.set_waker([signal, ex] { asio::post(ex, [signal] { signal->timer.cancel(); }); });
  // Whichever ends first stops the other: the reader at the client's close
  // or a failure, the forwarder when the connection is gone.
  co_await (discard_incoming(ws) || forward_events_to_ws(ws, subscription, signal));
  subscription.set_waker(nullptr);
}

}  // namespace kf::server
