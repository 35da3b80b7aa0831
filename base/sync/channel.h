#pragma once
// A bounded first-in-first-out channel between threads.
// Up to `capacity` items wait; send() blocks while it is full and fails once the receiver is
// gone; receive() reports closed when every sender is gone and nothing is left.
// Senders are shared (copy the shared_ptr); there is one receiver.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <class T>
class Channel {
 public:
  class Sender;
  class Receiver;

  // A new channel: the first sender and the receiver.
  static std::pair<std::shared_ptr<Sender>, std::unique_ptr<Receiver>> make(std::size_t capacity) {
    auto core = std::make_shared<Core>(capacity);
    return {std::shared_ptr<Sender>(new Sender(core)), std::unique_ptr<Receiver>(new Receiver(core))};
  }

  enum class RecvStatus { item, timeout, closed };

  class Sender {
   public:
    ~Sender() {
      std::lock_guard<std::mutex> g(core_->lock);
      core_->senders_alive = false;
      core_->cv.notify_all();
    }
    // Blocks while the channel is full. False when the receiver is gone (the item is dropped).
    bool send(T item) {
      std::unique_lock<std::mutex> g(core_->lock);
      core_->cv.wait(g, [&] { return !core_->receiver_alive || core_->items.size() < core_->capacity; });
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(item));
      core_->cv.notify_all();
      return true;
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
    // Waits up to `timeout` for an item.
    RecvStatus receive(T& out, std::chrono::nanoseconds timeout) {
      std::unique_lock<std::mutex> g(core_->lock);
      core_->cv.wait_for(g, timeout, [&] { return !core_->items.empty() || !core_->senders_alive; });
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
    explicit Core(std::size_t cap) : capacity(cap) {}
    mutable std::mutex lock;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t capacity;
    bool receiver_alive = true;
    bool senders_alive = true;  // false once the (shared) sender object is destroyed
  };
};

}  // namespace base
