#pragma once
// The one building block of every wait in this folder (sleeps on a fake clock, semaphore permits,
// watched values, joins, blocking work): a task suspends until someone completes its OneShot, or
// until the task is cancelled, whichever comes first. The task resumes on its own executor.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/async/task.h"

namespace base::async {

class OneShot;

namespace detail {

// The waits of one io_context whose tasks are still suspended. A suspended task and its wait hold
// one another (the task's cancellation slot keeps the OneShot, the OneShot keeps the task), so a
// wait nobody completes would keep both for good; the TaskRunner ends every wait still listed here
// once its workers have stopped (end_parked_waits). Shared by the OneShots it lists, so it may
// outlive its io_context.
struct ParkedWaits {
  std::mutex mu;
  std::map<const OneShot*, std::weak_ptr<OneShot>> waits;

  void add(const std::shared_ptr<OneShot>& shot) {
    std::lock_guard<std::mutex> g(mu);
    waits.insert_or_assign(shot.get(), shot);
  }
  void remove(const OneShot* shot) {
    std::lock_guard<std::mutex> g(mu);
    waits.erase(shot);
  }
};

// Keeps the io_context's ParkedWaits for as long as the io_context lives.
class ParkedWaitsService : public boost::asio::execution_context::service {
 public:
  inline static boost::asio::execution_context::id id;
  explicit ParkedWaitsService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), parked(std::make_shared<ParkedWaits>()) {}
  const std::shared_ptr<ParkedWaits> parked;

 private:
  void shutdown() override {}
};

inline std::shared_ptr<ParkedWaits> parked_waits_of(const boost::asio::any_io_executor& ex) {
  return boost::asio::use_service<ParkedWaitsService>(boost::asio::query(ex, boost::asio::execution::context)).parked;
}

}  // namespace detail

// The suspended task of one wait. complete() resumes it once; later calls do nothing (so the
// event and the cancellation may race). Thread-safe.
class OneShot {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  OneShot(Handler handler, boost::asio::any_io_executor ex, boost::asio::cancellation_slot slot)
      : handler_(std::move(handler)), ex_(std::move(ex)), slot_(slot) {}
  ~OneShot() {
    if (parked_) parked_->remove(this);
  }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Lists the wait among its io_context's suspended ones until it is completed (or dropped).
  static void park(const std::shared_ptr<OneShot>& shot) {
    shot->parked_ = detail::parked_waits_of(shot->ex_);
    shot->parked_->add(shot);
  }

  // Resumes the task with `ec` (success, or operation_aborted for a cancellation). False when it
  // was resumed before.
  bool complete(boost::system::error_code ec = {}) {
    std::optional<Handler> h;
    boost::asio::any_io_executor ex;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!handler_) return false;
      h.swap(handler_);
      // Not kept past this call: a completed OneShot left in a watch or a semaphore may outlive
      // the io_context, which its executor must not.
      ex = std::move(ex_);
      ex_ = boost::asio::any_io_executor();
    }
    if (parked_) parked_->remove(this);
    // The slot is cleared on the task's own executor (its strand), where cancellations are
    // emitted too, so the two never touch the slot at once.
    boost::asio::post(ex, [h = std::move(*h), slot = slot_, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
    return true;
  }

  bool done() const {
    std::lock_guard<std::mutex> g(mu_);
    return !handler_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Handler> handler_;
  boost::asio::any_io_executor ex_;  // the waiting task's own (its strand), until completed
  boost::asio::cancellation_slot slot_;
  std::shared_ptr<detail::ParkedWaits> parked_;  // set once by park(), before anyone completes it
};

namespace detail {

// Completes every wait of `io` still suspended as cancelled. Called once the io_context's threads
// have stopped: the completions are queued on it and never run, so each task is destroyed (not
// resumed) with the io_context, and with it what the task held.
inline void end_parked_waits(boost::asio::execution_context& io) {
  if (!boost::asio::has_service<ParkedWaitsService>(io)) return;
  const std::shared_ptr<ParkedWaits> parked = boost::asio::use_service<ParkedWaitsService>(io).parked;
  std::vector<std::shared_ptr<OneShot>> shots;
  {
    std::lock_guard<std::mutex> g(parked->mu);
    for (auto& [key, weak] : parked->waits) {
      if (auto shot = weak.lock()) shots.push_back(std::move(shot));
    }
  }
  for (auto& shot : shots) shot->complete(boost::asio::error::operation_aborted);
}

}  // namespace detail

// Suspends the calling task: `arm(shot)` registers the OneShot wherever the awaited event will
// find it (it may complete it at once) and returns a disarm function, called when the task is
// cancelled before the event, that unregisters it. The result is success or operation_aborted.
template <class Arm>
Task<boost::system::error_code> wait_event(Arm arm) {
  // Named, not written inside the co_await (see task.h on GCC 12 and temporaries).
  auto initiation = [arm = std::move(arm)](auto handler) mutable {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    auto shot = std::make_shared<OneShot>(OneShot::Handler(std::move(handler)), std::move(ex), slot);
    OneShot::park(shot);
    std::function<void()> disarm = arm(shot);
    if (slot.is_connected()) {
      slot.assign([shot, disarm = std::move(disarm)](boost::asio::cancellation_type) {
        if (disarm) disarm();
        shot->complete(boost::asio::error::operation_aborted);
      });
    }
  };
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(initiation), token);
  co_return ec;
}

// The failure every cancelled wait reports.
inline Err cancelled_err() { return err(ErrCode::cancelled, "cancelled"); }

}  // namespace base::async
