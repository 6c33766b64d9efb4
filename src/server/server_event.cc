/*
 * Implements a broadcast ring buffer and the JSON form of its events. Senders and subscriptions
 * share one channel, whose mutex guards the ring, the counters and the subscriber list. Events
 * carry ever-growing sequence numbers: a send stores at `sent` and evicts from `oldest`, while
 * each subscriber advances its own `next` between them. Wakers are copied under the lock and
 * called after it is released, since a waker that reads the channel would otherwise deadlock on
 * the mutex.
 */
#include "server/server_event.h"

#include <algorithm>
#include <mutex>

#include "core/json/json_writer.h"

namespace kf::server {

namespace event_detail {

// Owned by the subscription; the channel keeps only a weak pointer, so an expired pointer means
// the subscriber is gone. Both fields are accessed under the channel's mutex.
struct SubscriberState {
  std::uint64_t next = 0;  // sequence number of the next event to read
  std::function<void()> waker;
};

// The held events are those numbered from `oldest` up to but excluding `sent`, and event n sits in
// slot n % capacity. `held_bytes` equals the sum of `slot_bytes`. A capacity of at least 1 keeps
// the modulo defined, and `capacity` must stay declared before the vectors sized from it.
struct Channel {
  Channel(std::size_t cap, std::size_t byte_budget)
      : capacity(std::max<std::size_t>(cap, 1)),
        budget(byte_budget),
        slots(capacity),
        slot_bytes(capacity, 0) {}

  const std::size_t capacity;
  const std::size_t budget;
  std::mutex mutex;
  std::vector<std::optional<ServerEvent>> slots;
  std::vector<std::size_t> slot_bytes;  // what each held event counts
  std::size_t held_bytes = 0;
  std::uint64_t oldest = 0;  // sequence number of the oldest event held
  std::uint64_t sent = 0;    // sequence number of the next send
  std::size_t senders = 0;
  std::vector<std::weak_ptr<SubscriberState>> subscribers;

  // The wakers of the live subscribers; drops the gone ones. Under the lock.
  std::vector<std::function<void()>> live_wakers() {
    std::vector<std::function<void()>> wakers;
    std::erase_if(subscribers, [](const auto& w) { return w.expired(); });
    for (const auto& weak : subscribers) {
      if (auto s = weak.lock(); s && s->waker) wakers.push_back(s->waker);
    }
    return wakers;
  }
};

}  // namespace event_detail

namespace {

// What an event counts against the channel's byte budget.
constexpr std::size_t kEventFixedBytes = sizeof(ServerEvent);

// `text` cut to at most kEventFieldMaxBytes, not inside a UTF-8 sequence.
void cut_event_field(std::string& text) {
  if (text.size() <= kEventFieldMaxBytes) return;
  // text[end] is the first byte to be dropped. While it is a continuation byte the cut would split
  // a character, so it moves back to the lead byte: a three-byte character starting at 1023 gives
  // a cut at 1023, not 1024.
  std::size_t end = kEventFieldMaxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text.shrink_to_fit();
}

// Cuts the event's text fields; returns what it then counts.
std::size_t bound_event(ServerEvent& event) {
  // Counting comes after cutting, so the budget is charged for the bytes actually stored.
  if (auto* a = std::get_if<TraceAnalysedEvent>(&event.value)) {
    cut_event_field(a->trace_id);
    cut_event_field(a->agent_name);
    cut_event_field(a->grade);
    return kEventFixedBytes + a->trace_id.size() + a->agent_name.size() + a->grade.size();
  }
  auto& l = std::get<LoopDetectedEvent>(event.value);
  cut_event_field(l.trace_id);
  cut_event_field(l.cycle);
  return kEventFixedBytes + l.trace_id.size() + l.cycle.size();
}

void write_trace_analysed(std::string& out, const TraceAnalysedEvent& e) {
  json::ObjectWriter w(json::Out{out});
  json::append_escaped(w.key("type").buf, "trace_analysed");
  json::append_escaped(w.key("trace_id").buf, e.trace_id);
  json::append_escaped(w.key("agent_name").buf, e.agent_name);
  json::append_f64(w.key("tas_score").buf, e.tas_score);
  json::append_escaped(w.key("grade").buf, e.grade);
  json::append_u64(w.key("tokens_saved").buf, e.tokens_saved);
  w.end();
}

void write_loop_detected(std::string& out, const LoopDetectedEvent& e) {
  json::ObjectWriter w(json::Out{out});
  json::append_escaped(w.key("type").buf, "loop_detected");
  json::append_escaped(w.key("trace_id").buf, e.trace_id);
  json::append_u64(w.key("step_id").buf, e.step_id);
  json::append_escaped(w.key("cycle").buf, e.cycle);
  w.end();
}

}  // namespace

std::string ServerEvent::write_json() const {
  std::string out;
  if (const auto* analysed = std::get_if<TraceAnalysedEvent>(&value)) {
    write_trace_analysed(out, *analysed);
  } else {
    write_loop_detected(out, std::get<LoopDetectedEvent>(value));
  }
  return out;
}

EventSubscription::~EventSubscription() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  // The state has to go before the sweep: dropping it expires this subscription's weak pointer,
  // which the sweep then removes.
  state_.reset();
  std::erase_if(channel_->subscribers, [](const auto& w) { return w.expired(); });
}

EventReceipt EventSubscription::try_receive() {
  EventReceipt out;
  if (!channel_) return EventReceipt{EventReceipt::Kind::closed, std::nullopt, 0};
  std::lock_guard lock(channel_->mutex);
  auto& next = state_->next;
  const std::uint64_t sent = channel_->sent;
  const std::uint64_t oldest = channel_->oldest;
  // Checked first, because the slot for `next` has been emptied or reused by then. With next 3 and
  // oldest 7, skipped is 4 and the following call reads event 7.
  if (next < oldest) {
    out.kind = EventReceipt::Kind::lagged;
    out.skipped = oldest - next;
    next = oldest;
    return out;
  }
  if (next == sent) {
    // Closing shows only once the backlog is read, so events sent before the last sender left are
    // still delivered.
    out.kind = channel_->senders == 0 ? EventReceipt::Kind::closed : EventReceipt::Kind::empty;
    return out;
  }
  out.kind = EventReceipt::Kind::event;
  // Copied, not moved, since other subscribers may still have to read the same slot.
  out.event = channel_->slots[next % channel_->capacity];
  ++next;
  return out;
}

void EventSubscription::set_waker(std::function<void()> waker) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  state_->waker = std::move(waker);
}

EventSender::EventSender(std::shared_ptr<event_detail::Channel> channel)
    : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

EventSender EventSender::create(std::size_t capacity, std::size_t bytes) {
  return EventSender(std::make_shared<event_detail::Channel>(capacity, bytes));
}

EventSender::EventSender(const EventSender& other) : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

EventSender& EventSender::operator=(const EventSender& other) {
  if (this == &other) return *this;
  // Leaving the old channel may close it and wake its readers. If both senders share one channel,
  // `other` still counts there, so the count cannot touch zero in between.
  release();
  channel_ = other.channel_;
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
  return *this;
}

EventSender::~EventSender() { release(); }

// Gives up this sender's place in the count; the last one out wakes the subscribers so that they
// can find the channel closed. A moved-from sender has no channel and is not counted, so nothing
// happens.
void EventSender::release() {
  if (!channel_) return;
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(channel_->mutex);
    if (--channel_->senders == 0) wakers = channel_->live_wakers();
  }
  channel_.reset();
  for (auto& wake : wakers) wake();
}

std::size_t EventSender::send(ServerEvent event) const {
  std::vector<std::function<void()>> wakers;
  std::size_t reached = 0;
  {
    std::lock_guard lock(channel_->mutex);
    std::erase_if(channel_->subscribers, [](const auto& w) { return w.expired(); });
    reached = channel_->subscribers.size();
    // Nothing is stored and `sent` stays put; a later subscriber starts at `sent` and could not
    // have read this event anyway.
    if (reached == 0) return 0;
    const std::size_t bytes = bound_event(event);
    auto& ch = *channel_;
    // The oldest events go while the new one would pass a bound (its slot
    // included: it is the oldest once the ring is full).
    while (ch.oldest < ch.sent &&
           (ch.sent - ch.oldest >= ch.capacity || ch.held_bytes + bytes > ch.budget)) {
      const std::size_t at = ch.oldest % ch.capacity;
      ch.held_bytes -= ch.slot_bytes[at];
      ch.slot_bytes[at] = 0;
      ch.slots[at].reset();
      ++ch.oldest;
    }
    // With capacity 4, oldest 0 and sent 4, the loop has emptied slot 0, and event 4 goes there.
    // An event larger than the whole budget empties the ring and is still stored.
    const std::size_t at = ch.sent % ch.capacity;
    ch.slots[at] = std::move(event);
    ch.slot_bytes[at] = bytes;
    ch.held_bytes += bytes;
    ++ch.sent;
    wakers = ch.live_wakers();
  }
  // These are copies, so one may run just after its subscription was destroyed or its waker
  // replaced; what a waker captures must remain valid for that late call.
  for (auto& wake : wakers) wake();
  return reached;
}

EventSubscription EventSender::subscribe() const {
  auto state = std::make_shared<event_detail::SubscriberState>();
  std::lock_guard lock(channel_->mutex);
  // Position and registration are set under one lock, so no send can fall between them and be
  // missed.
  state->next = channel_->sent;
  channel_->subscribers.push_back(state);
  return EventSubscription(channel_, std::move(state));
}

}  // namespace kf::server
