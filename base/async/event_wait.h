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
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "base/async/task.h"

namespace base::async {

// The suspended task of one wait. complete() resumes it once; later calls do nothing (so the
// event and the cancellation may race). Thread-safe.
class OneShot {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  OneShot(Handler handler, boost::asio::any_io_executor ex, boost::asio::cancellation_slot slot)
      : handler_(std::move(handler)), ex_(std::move(ex)), slot_(slot) {}

  // Resumes the task with `ec` (success, or operation_aborted for a cancellation). False when it
  // was resumed before.
  bool complete(boost::system::error_code ec = {}) {
    std::optional<Handler> h;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!handler_) return false;
      h.swap(handler_);
    }
    // The slot is cleared on the task's own executor (its strand), where cancellations are
    // emitted too, so the two never touch the slot at once.
    boost::asio::post(ex_, [h = std::move(*h), slot = slot_, ec]() mutable {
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
  boost::asio::any_io_executor ex_;  // the waiting task's own (its strand)
  boost::asio::cancellation_slot slot_;
};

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
