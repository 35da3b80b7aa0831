#include "base/async/semaphore.h"

#include <algorithm>

namespace base::async {

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<Core>()) { core_->permits = permits; }

void Semaphore::Core::give_back() {
  std::lock_guard<std::mutex> g(mu);
  // Fairness: the permit goes straight to the longest waiter, never back to the pool while
  // someone waits. A waiter whose task was cancelled meanwhile has left the queue already.
  while (!waiters.empty()) {
    Waiter w = waiters.front();
    waiters.pop_front();
    if (w.shot->complete()) {
      *w.granted = true;
      return;
    }
  }
  ++permits;
}

void Semaphore::Permit::release() {
  if (core_) {
    core_->give_back();
    core_.reset();
  }
}

Task<Result<Semaphore::Permit>> Semaphore::acquire() {
  auto core = core_;
  {
    std::lock_guard<std::mutex> g(core->mu);
    if (core->closed) co_return err(ErrCode::closed, "semaphore closed");
    if (core->permits > 0 && core->waiters.empty()) {
      --core->permits;
      co_return Permit(core);
    }
  }
  // Written under the core's lock by the one that hands the permit over; read after resuming.
  auto granted = std::make_shared<bool>(false);
  auto arm = [core, granted](std::shared_ptr<OneShot> shot) {
    std::unique_lock<std::mutex> g(core->mu);
    if (core->closed) {
      g.unlock();
      shot->complete();
      return std::function<void()>();
    }
    if (core->permits > 0 && core->waiters.empty()) {
      --core->permits;
      *granted = true;
      g.unlock();
      shot->complete();
      return std::function<void()>();
    }
    const std::uint64_t id = core->next_id++;
    core->waiters.push_back(Waiter{id, shot, granted});
    return std::function<void()>([core, id] {
      std::lock_guard<std::mutex> g(core->mu);
      auto it = std::find_if(core->waiters.begin(), core->waiters.end(), [&](const Waiter& w) { return w.id == id; });
      if (it != core->waiters.end()) core->waiters.erase(it);
    });
  };
  const auto ec = co_await wait_event(std::move(arm));
  bool got;
  {
    std::lock_guard<std::mutex> g(core->mu);
    got = *granted;
  }
  if (got) {
    // Also after a cancellation that lost the race: the permit is held, so it is used.
    co_return Permit(core);
  }
  if (ec) co_return cancelled_err();
  co_return err(ErrCode::closed, "semaphore closed");
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard<std::mutex> g(core_->mu);
  if (core_->closed || core_->permits == 0 || !core_->waiters.empty()) return std::nullopt;
  --core_->permits;
  return Permit(core_);
}

void Semaphore::close() {
  std::deque<Waiter> waiters;
  {
    std::lock_guard<std::mutex> g(core_->mu);
    core_->closed = true;
    waiters.swap(core_->waiters);
  }
  for (auto& w : waiters) w.shot->complete();
}

std::size_t Semaphore::available() const {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->waiters.size();
}

}  // namespace base::async
