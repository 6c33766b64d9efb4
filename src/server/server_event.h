// The events the service pushes to WebSocket clients, and the bounded
// broadcast channel that carries them from publishers (request handlers) to
// subscribers (one per connected client).
//
// The channel keeps the newest `capacity` events, and of them no more than
// its byte budget holds: each text field of an event is cut to
// kEventFieldMaxBytes (at a character boundary) when it is sent, and the
// oldest events go first when the newest would pass the budget. A send
// never blocks and never waits for a subscriber; a subscriber that falls
// behind the oldest event still held skips ahead to it and is told how many
// it missed.
// Thread-safety: senders and subscriptions may be used from any threads;
// one subscription by one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kf::server {

// The number of events the channel of the service holds.
inline constexpr std::size_t kEventChannelCapacity = 256;
// The most bytes the held events of a channel take together, counted as
// their text fields' bytes plus a fixed cost per event.
inline constexpr std::size_t kEventChannelBytes = 1024 * 1024;
// The most bytes of one text field of a sent event (an agent name, a trace
// id, a cycle): an event never costs more than a few KiB.
inline constexpr std::size_t kEventFieldMaxBytes = 1024;

struct TraceAnalysedEvent {
  std::string trace_id;
  std::string agent_name;
  double tas_score = 0.0;  // written as null when not finite
  std::string grade;
  std::uint32_t tokens_saved = 0;
};

struct LoopDetectedEvent {
  std::string trace_id;
  std::uint32_t step_id = 0;
  std::string cycle;
};

struct ServerEvent {
  std::variant<TraceAnalysedEvent, LoopDetectedEvent> value;

  // Compact JSON: "type" ("trace_analysed" or "loop_detected") first, then
  // the variant's fields in declaration order.
  std::string write_json() const;
};

namespace event_detail {
struct Channel;
struct SubscriberState;
}  // namespace event_detail

// What a subscription finds when it looks for its next event.
struct EventReceipt {
  enum class Kind { event, lagged, empty, closed };
  Kind kind = Kind::empty;
  std::optional<ServerEvent> event;  // for `event`
  std::uint64_t skipped = 0;         // for `lagged`: events that are gone
};

class EventSubscription {
 public:
  EventSubscription(EventSubscription&&) noexcept = default;
  EventSubscription& operator=(EventSubscription&&) noexcept = default;
  ~EventSubscription();

  // The next event, or `lagged` once after falling behind (the following
  // call gives the oldest event still held), `empty` when none is waiting,
  // `closed` when none is waiting and every sender is gone.
  EventReceipt try_receive();

  // Called, from the sending thread and without any lock held, after each
  // send (and when the last sender goes), so that a waiting reader can look
  // again. Replaces an earlier waker.
  void set_waker(std::function<void()> waker);

 private:
  friend class EventSender;
  EventSubscription(std::shared_ptr<event_detail::Channel> channel,
                    std::shared_ptr<event_detail::SubscriberState> state)
      : channel_(std::move(channel)), state_(std::move(state)) {}

  std::shared_ptr<event_detail::Channel> channel_;
  std::shared_ptr<event_detail::SubscriberState> state_;
};

// The sending side. Copies share the channel; it closes when the last
// sender is gone.
class EventSender {
 public:
  // A new channel holding `capacity` events (at least 1) within `bytes`
  // (at least one event is always held), with no subscriber.
  static EventSender create(std::size_t capacity = kEventChannelCapacity,
                            std::size_t bytes = kEventChannelBytes);

  EventSender(const EventSender& other);
  EventSender& operator=(const EventSender& other);
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&&) noexcept = default;
  ~EventSender();

  // Publishes `event`, its text fields cut to kEventFieldMaxBytes; returns
  // the number of subscribers it reached (0: it was dropped). Never blocks
  // on a subscriber.
  std::size_t send(ServerEvent event) const;

  // A subscription that sees every event sent from now on.
  EventSubscription subscribe() const;

 private:
  explicit EventSender(std::shared_ptr<event_detail::Channel> channel);
  void release();

  std::shared_ptr<event_detail::Channel> channel_;
};

}  // namespace kf::server
