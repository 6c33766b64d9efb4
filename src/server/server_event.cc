#include "server/server_event.h"

#include <algorithm>
#include <mutex>

#include "core/json/json_writer.h"

namespace kf::server {

namespace event_detail {

struct SubscriberState {
  std::uint64_t next = 0;  // sequence number of the next event to read
  std::function<void()> waker;
};

struct Channel {
  explicit Channel(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)), slots(capacity) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::vector<std::optional<ServerEvent>> slots;
  std::uint64_t sent = 0;  // sequence number of the next send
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
  state_.reset();
  std::erase_if(channel_->subscribers, [](const auto& w) { return w.expired(); });
}

EventReceipt EventSubscription::try_receive() {
  EventReceipt out;
  if (!channel_) return EventReceipt{EventReceipt::Kind::closed, std::nullopt, 0};
  std::lock_guard lock(channel_->mutex);
  auto& next = state_->next;
  const std::uint64_t sent = channel_->sent;
  const std::uint64_t oldest = sent > channel_->capacity ? sent - channel_->capacity : 0;
  if (next < oldest) {
    out.kind = EventReceipt::Kind::lagged;
    out.skipped = oldest - next;
    next = oldest;
    return out;
  }
  if (next == sent) {
    out.kind = channel_->senders == 0 ? EventReceipt::Kind::closed : EventReceipt::Kind::empty;
    return out;
  }
  out.kind = EventReceipt::Kind::event;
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

EventSender EventSender::create(std::size_t capacity) {
  return EventSender(std::make_shared<event_detail::Channel>(capacity));
}

EventSender::EventSender(const EventSender& other) : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

EventSender& EventSender::operator=(const EventSender& other) {
  if (this == &other) return *this;
  release();
  channel_ = other.channel_;
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
  return *this;
}

EventSender::~EventSender() { release(); }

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
    if (reached == 0) return 0;
    channel_->slots[channel_->sent % channel_->capacity] = std::move(event);
    ++channel_->sent;
    wakers = channel_->live_wakers();
  }
  for (auto& wake : wakers) wake();
  return reached;
}

EventSubscription EventSender::subscribe() const {
  auto state = std::make_shared<event_detail::SubscriberState>();
  std::lock_guard lock(channel_->mutex);
  state->next = channel_->sent;
  channel_->subscribers.push_back(state);
  return EventSubscription(channel_, std::move(state));
}

}  // namespace kf::server
