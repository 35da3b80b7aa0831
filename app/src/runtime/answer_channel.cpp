/*
 * Moves answer parts from a sender to a receiver through one shared Core, whose mutex guards the
 * queue, the byte count and the state flags. Both sides wait on the same condition variable, so
 * each change that could let a waiter go on notifies all of them. Either side's destructor sets
 * its flag, which ends the other's wait.
 */
#include "app/src/runtime/answer_channel.h"

namespace app {

template <class Pred>
void AnswerChannel::Core::wait(std::unique_lock<std::mutex>& g, std::chrono::nanoseconds timeout, Pred ready) {
  // Testing first makes a zero timeout a plain poll. Nothing is returned, so callers test the
  // state again themselves.
  if (ready() || timeout <= std::chrono::nanoseconds::zero()) return;
  if (!clock) {
    cv.wait_for(g, timeout, ready);
    return;
  }
  // One wait through the seam: a real clock waits out the time (or a notification), a fake one
  // a moment, after which the caller's loop looks at the time again.
  clock->wait_for(cv, g, timeout);
}

std::pair<std::shared_ptr<AnswerChannel::Sender>, std::unique_ptr<AnswerChannel::Receiver>> AnswerChannel::make(
    std::shared_ptr<base::Clock> clock, std::size_t parts, std::size_t bytes) {
  auto core = std::make_shared<Core>(parts, bytes, std::move(clock));
  // The constructors are private, which is why make_shared cannot be used here.
  return {std::shared_ptr<Sender>(new Sender(core)), std::unique_ptr<Receiver>(new Receiver(core))};
}

AnswerChannel::Sender::~Sender() {
  std::lock_guard<std::mutex> g(core_->lock);
  core_->senders_alive = false;
  core_->cv.notify_all();
}

AnswerChannel::SendStatus AnswerChannel::Sender::send_for(AnswerPart& part, std::chrono::nanoseconds timeout) {
  auto& c = *core_;
  const std::size_t n = part.data.size();
  std::unique_lock<std::mutex> g(c.lock);
  // With 40 MiB queued, a 32 MiB part would make 72 MiB and waits; once the queue is empty it goes
  // in whatever its size.
  c.wait(g, timeout, [&] { return c.has_room_for(n); });
  if (!c.has_room_for(n)) return SendStatus::timeout;
  // A departed receiver or a cancel also counts as room, to release a blocked sender, so it must
  // be told apart before anything is queued.
  if (!c.receiver_alive || c.cancelled) return SendStatus::closed;
  c.items.push_back(std::move(part));
  c.bytes += n;
  c.cv.notify_all();
  return SendStatus::sent;
}

AnswerChannel::Receiver::~Receiver() {
  std::lock_guard<std::mutex> g(core_->lock);
  core_->receiver_alive = false;
  core_->items.clear();
  core_->bytes = 0;
  core_->cv.notify_all();
}

AnswerChannel::RecvStatus AnswerChannel::Receiver::receive(AnswerPart& out, std::chrono::nanoseconds timeout) {
  auto& c = *core_;
  std::unique_lock<std::mutex> g(c.lock);
  c.wait(g, timeout, [&] { return c.cancelled || !c.items.empty() || !c.senders_alive; });
  if (c.cancelled) return RecvStatus::cancelled;
  // Looked at before the sender's flag, so parts queued before it left are still delivered.
  if (!c.items.empty()) {
    out = std::move(c.items.front());
    c.items.pop_front();
    c.bytes -= out.data.size();
    if (c.items.empty()) c.items = {};  // a drained channel gives its memory back
    c.cv.notify_all();
    return RecvStatus::item;
  }
  return c.senders_alive ? RecvStatus::timeout : RecvStatus::closed;
}

std::size_t AnswerChannel::Receiver::queued() const {
  std::lock_guard<std::mutex> g(core_->lock);
  return core_->items.size();
}

std::function<void()> AnswerChannel::Receiver::canceller() const {
  // Holds the core weakly, so a kept canceller does not keep the channel's memory alive.
  return [weak = std::weak_ptr<Core>(core_)] {
    auto core = weak.lock();
    if (!core) return;
    std::lock_guard<std::mutex> g(core->lock);
    core->cancelled = true;
    core->items.clear();
    core->bytes = 0;
    core->cv.notify_all();
  };
}

}  // namespace app
