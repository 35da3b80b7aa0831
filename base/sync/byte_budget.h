#pragma once
// Bytes that many holders keep at once, at most `limit` in all (the request bodies a server holds
// across all its connections). take() reserves before the bytes are read and a Lease grows
// before more are, each waiting, on the given clock and for a bounded time, for room; the Lease
// gives its bytes back when it goes, or the part it did not use when it shrinks. Leases may
// outlive the budget. Thread-safe (one Lease is used by one thread at a time).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sync/clock.h"

namespace base {

class ByteBudget {
  struct State {
    std::mutex mu;
    std::condition_variable room;
    std::uint64_t limit = 0;
    std::uint64_t held = 0;
  };

 public:
  explicit ByteBudget(std::uint64_t limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

  class Lease {
   public:
    Lease(Lease&& other) noexcept : state_(std::move(other.state_)), bytes_(other.bytes_) { other.bytes_ = 0; }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() { shrink_to(0); }

    std::uint64_t bytes() const { return bytes_; }
    // Holds `n` bytes once the ones it lacks fit, waiting up to `wait` of `clock`'s time; false
    // (holding what it held) when they did not fit in time, at once when they never can (more
    // than the limit).
    bool grow_to(std::uint64_t n, std::chrono::nanoseconds wait, Clock& clock) {
      if (!state_) return false;
      if (n <= bytes_) return true;
      std::unique_lock<std::mutex> g(state_->mu);
      if (n > state_->limit) return false;
      const std::uint64_t more = n - bytes_;
      const MonoTime until = clock.now() + wait;
      while (state_->limit - state_->held < more) {
        const MonoTime now = clock.now();
        if (now >= until) return false;
        clock.wait_for(state_->room, g, until - now);
      }
      state_->held += more;
      bytes_ = n;
      return true;
    }
    // Keeps at most `n` bytes; the rest goes back at once.
    void shrink_to(std::uint64_t n) {
      if (!state_ || n >= bytes_) return;
      {
        std::lock_guard<std::mutex> g(state_->mu);
        state_->held -= bytes_ - n;
      }
      bytes_ = n;
      state_->room.notify_all();
    }

   private:
    friend class ByteBudget;
    Lease(std::shared_ptr<State> state, std::uint64_t bytes) : state_(std::move(state)), bytes_(bytes) {}
    std::shared_ptr<State> state_;
    std::uint64_t bytes_;
  };

  // `n` bytes once they fit, waiting up to `wait` of `clock`'s time; nothing when they did not
  // fit in time (at once when they never can: more than the limit).
  std::optional<Lease> take(std::uint64_t n, std::chrono::nanoseconds wait, Clock& clock) {
    Lease lease(state_, 0);
    if (!lease.grow_to(n, wait, clock)) return std::nullopt;
    return lease;
  }

  std::uint64_t held() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->held;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base
