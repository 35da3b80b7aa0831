#pragma once
// A fair counting semaphore for tasks: permits go to waiting tasks in the order they asked, a
// permit is held by a Permit object until it is dropped, and close() fails every waiter and every
// later acquire. Thread-safe; share it by reference or shared_ptr (it must outlive its Permits).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "base/async/event_wait.h"
#include "base/async/task.h"

namespace base::async {

class Semaphore {
  struct Core;

 public:
  // One permit, given back when destroyed (or by release()).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : core_(std::move(o.core_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        core_ = std::move(o.core_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release();
    bool held() const { return core_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::shared_ptr<Core> core_;
  };

  explicit Semaphore(std::size_t permits);

  // Waits for a permit. Failures: ErrCode::closed "semaphore closed"; cancelled when the task is
  // cancelled while it waits (no permit is taken then).
  Task<Result<Permit>> acquire();
  // A permit when one is free right now.
  std::optional<Permit> try_acquire();
  void close();
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t id;
    std::shared_ptr<OneShot> shot;
    std::shared_ptr<bool> granted;  // set under the lock when the permit is handed over
  };
  struct Core {
    mutable std::mutex mu;
    std::size_t permits;
    bool closed = false;
    std::deque<Waiter> waiters;
    std::uint64_t next_id = 1;
    void give_back();
  };
  std::shared_ptr<Core> core_;
};

}  // namespace base::async
