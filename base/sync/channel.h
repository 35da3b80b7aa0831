#pragma once
// A bounded first-in-first-out channel between threads.
// Up to `capacity` items wait; send() blocks while it is full and fails once the receiver is
// gone; receive() reports closed when every sender is gone and nothing is left.
// Senders are shared (copy the shared_ptr); there is one receiver.
// Timed waits go through the channel's clock when it was made with one (so a fake clock moved by
// a test governs them), else straight on the steady clock. Either way a timed call may return
// `timeout` before its time is up (a fake clock waits only a moment of real time), so callers
// wait in a loop that looks at their own limits on the same clock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/sync/clock.h"

namespace base {

template <class T>
class Channel {
 public:
  class Sender;
  class Receiver;

  // A new channel: the first sender and the receiver. Timed waits use `clock` when given.
  static std::pair<std::shared_ptr<Sender>, std::unique_ptr<Receiver>> make(std::size_t capacity,
                                                                            std::shared_ptr<Clock> clock = nullptr) {
    auto core = std::make_shared<Core>(capacity, std::move(clock));
    return {std::shared_ptr<Sender>(new Sender(core)), std::unique_ptr<Receiver>(new Receiver(core))};
  }

  enum class RecvStatus { item, timeout, closed };
  enum class SendStatus { sent, timeout, closed };

  class Sender {
   public:
    ~Sender() {
      std::lock_guard<std::mutex> g(core_->lock);
      core_->senders_alive = false;
      core_->cv.notify_all();
    }
    // Blocks while the channel is full, for as long as the receiver lives. False when the
    // receiver is gone (the item is dropped).
    bool send(T item) {
      std::unique_lock<std::mutex> g(core_->lock);
      core_->cv.wait(g, [&] { return core_->has_room(); });
      return core_->push(item);
    }
    // Waits up to `timeout` for room. On `sent` the item was moved in; on `timeout` it is left
    // with the caller; on `closed` (the receiver is gone) it is dropped.
    SendStatus send_for(T& item, std::chrono::nanoseconds timeout) {
      std::unique_lock<std::mutex> g(core_->lock);
      core_->wait(g, timeout, [&] { return core_->has_room(); });
      if (!core_->has_room()) return SendStatus::timeout;
      return core_->push(item) ? SendStatus::sent : SendStatus::closed;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<typename Channel::Core> c) : core_(std::move(c)) {}
    std::shared_ptr<typename Channel::Core> core_;
  };

  class Receiver {
   public:
    ~Receiver() {
      std::lock_guard<std::mutex> g(core_->lock);
      core_->receiver_alive = false;
      core_->items.clear();
      core_->cv.notify_all();
    }
    // Waits up to `timeout` for an item (see the top for early returns).
    RecvStatus receive(T& out, std::chrono::nanoseconds timeout) {
      std::unique_lock<std::mutex> g(core_->lock);
      core_->wait(g, timeout, [&] { return !core_->items.empty() || !core_->senders_alive; });
      if (!core_->items.empty()) {
        out = std::move(core_->items.front());
        core_->items.pop_front();
        core_->cv.notify_all();
        return RecvStatus::item;
      }
      return core_->senders_alive ? RecvStatus::timeout : RecvStatus::closed;
    }
    std::size_t queued() const {
      std::lock_guard<std::mutex> g(core_->lock);
      return core_->items.size();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<typename Channel::Core> c) : core_(std::move(c)) {}
    std::shared_ptr<typename Channel::Core> core_;
  };

 private:
  struct Core {
    Core(std::size_t cap, std::shared_ptr<Clock> c) : capacity(cap), clock(std::move(c)) {}

    bool has_room() const { return !receiver_alive || items.size() < capacity; }
    // With the lock held and room made sure of: false when the receiver is gone.
    bool push(T& item) {
      if (!receiver_alive) return false;
      items.push_back(std::move(item));
      cv.notify_all();
      return true;
    }
    // Waits (lock held) until `ready` or `timeout` passes. Nothing waits when `ready` holds
    // already, so a busy channel costs no clock call.
    template <class Pred>
    void wait(std::unique_lock<std::mutex>& g, std::chrono::nanoseconds timeout, Pred ready) {
      if (ready() || timeout <= std::chrono::nanoseconds::zero()) return;
      if (!clock) {
        cv.wait_for(g, timeout, ready);
        return;
      }
      // One wait through the seam: a real clock waits out the time (or a notification), a fake
      // one a moment, after which the caller's loop looks at the time again.
      clock->wait_for(cv, g, timeout);
    }

    mutable std::mutex lock;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t capacity;
    const std::shared_ptr<Clock> clock;
    bool receiver_alive = true;
    bool senders_alive = true;  // false once the (shared) sender object is destroyed
  };
};

}  // namespace base
