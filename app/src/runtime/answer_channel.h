#pragma once
// The answer channel of one job: up to 64 parts and up to 64 MiB of part bytes wait, whichever
// comes first (a part larger than what is left still goes into an empty channel, so a 32 MiB
// part always passes). send_for() blocks while it is full and fails once the receiver is gone;
// receive() reports closed when every sender is gone and nothing is left, and cancelled once
// cancel() was called: the client left, and nobody takes the answer any more. Thread-safe; one
// receiver. Timed waits go through the clock the channel was made with (a fake clock waits only
// a moment of real time: callers loop on their own limits).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/http/server.h"
#include "base/sync/clock.h"

namespace app {

// One part of the page's answer to a job.
struct AnswerPart {
  enum class Kind { head, data, end };
  Kind kind = Kind::end;
  std::uint16_t status = 0;  // head only, 100..599
  base::http::HeaderList headers;       // head only
  std::string data;          // data only

  static AnswerPart head(std::uint16_t status, base::http::HeaderList headers) {
    return AnswerPart{Kind::head, status, std::move(headers), {}};
  }
  static AnswerPart chunk(std::string bytes) { return AnswerPart{Kind::data, 0, {}, std::move(bytes)}; }
  static AnswerPart end() { return AnswerPart{Kind::end, 0, {}, {}}; }
};

inline constexpr std::size_t kAnswerChannelParts = 64;
inline constexpr std::size_t kAnswerChannelBytes = 64 * 1024 * 1024;

class AnswerChannel {
  struct Core;

 public:
  enum class RecvStatus { item, timeout, closed, cancelled };
  enum class SendStatus { sent, timeout, closed };

  class Sender {
   public:
    ~Sender();
    // Waits up to `timeout` for room. On `sent` the part was moved in; on `timeout` it is left
    // with the caller; on `closed` (the receiver is gone) it is dropped.
    SendStatus send_for(AnswerPart& part, std::chrono::nanoseconds timeout);

   private:
    friend class AnswerChannel;
    explicit Sender(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    ~Receiver();
    // Waits up to `timeout` for a part (see the top for early returns).
    RecvStatus receive(AnswerPart& out, std::chrono::nanoseconds timeout);
    std::size_t queued() const;
    // Ends the receiving for good: receive() reports cancelled from now on, a waiting one at
    // once. Any thread, also after the receiver is gone (it then does nothing).
    std::function<void()> canceller() const;

   private:
    friend class AnswerChannel;
    explicit Receiver(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::shared_ptr<Core> core_;
  };

  static std::pair<std::shared_ptr<Sender>, std::unique_ptr<Receiver>> make(
      std::shared_ptr<base::Clock> clock, std::size_t parts = kAnswerChannelParts,
      std::size_t bytes = kAnswerChannelBytes);

 private:
  struct Core {
    Core(std::size_t parts, std::size_t bytes, std::shared_ptr<base::Clock> c)
        : max_parts(parts), max_bytes(bytes), clock(std::move(c)) {}
    bool has_room_for(std::size_t n) const {
      return !receiver_alive || cancelled || items.empty() || (items.size() < max_parts && bytes + n <= max_bytes);
    }
    template <class Pred>
    void wait(std::unique_lock<std::mutex>& g, std::chrono::nanoseconds timeout, Pred ready);

    mutable std::mutex lock;
    std::condition_variable cv;
    std::deque<AnswerPart> items;
    std::size_t bytes = 0;  // data bytes of `items`
    const std::size_t max_parts;
    const std::size_t max_bytes;
    const std::shared_ptr<base::Clock> clock;
    bool receiver_alive = true;
    bool senders_alive = true;
    bool cancelled = false;
  };
};

}  // namespace app
