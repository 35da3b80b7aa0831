#pragma once
// The one shared record of the Runtime API: the job queue of the page bridge, the key, the
// listeners, the hotspot switch and the failure table. Built once at start-up, shared by
// reference count, never replaced. Each lock-guarded field has its own lock; no operation holds
// two of them at once (runtime_status holds `loopback_lock` while it takes `listeners_lock`).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/src/runtime/answer_channel.h"
#include "base/http/server.h"
#include "base/result.h"
#include "base/sync/byte_budget.h"
#include "base/sync/clock.h"
#include "base/sync/scheduler.h"
#include "base/sync/thread_pool.h"
#include "platform/env/env.h"

namespace base::http {
class Server;
}

namespace app {

// Immutable bytes shared by every copy: a job's body (up to 32 MiB) is held once, whether it
// waits in the queue, sits in its slot awaiting acknowledgement, or is being sent to the page;
// with a lease, the bytes count against their budget until the last copy goes.
class SharedBytes {
 public:
  SharedBytes() : data_(no_bytes()) {}
  SharedBytes(std::string bytes) : data_(std::make_shared<const std::string>(std::move(bytes))) {}
  SharedBytes(std::string bytes, base::ByteBudget::Lease lease) {
    auto held = std::make_shared<const Held>(std::move(bytes), std::move(lease));
    data_ = std::shared_ptr<const std::string>(held, &held->bytes);
  }
  SharedBytes(const char* bytes) : SharedBytes(std::string(bytes)) {}
  const std::string& str() const { return *data_; }
  operator std::string_view() const { return *data_; }
  std::size_t size() const { return data_->size(); }
  bool empty() const { return data_->empty(); }
  bool shares_with(const SharedBytes& other) const { return data_ == other.data_; }
  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedBytes& b) { return os << b.str(); }

 private:
  struct Held {
    Held(std::string b, base::ByteBudget::Lease l) : bytes(std::move(b)), lease(std::move(l)) {}
    std::string bytes;
    base::ByteBudget::Lease lease;
  };
  static const std::shared_ptr<const std::string>& no_bytes() {
    static const auto e = std::make_shared<const std::string>();
    return e;
  }
  std::shared_ptr<const std::string> data_;
};

// One Runtime API request for the engine page. A plain value: the bridge keeps whole copies.
struct RuntimeJob {
  std::uint64_t id = 0;
  std::string method;  // upper-cased
  std::string path;    // the whole request target, query included
  base::http::HeaderList headers;
  SharedBytes body;
  std::string remote;  // "loopback" or "lan"
};

struct AnswerSlot {
  std::shared_ptr<AnswerChannel::Sender> sender;  // the only lasting sender: removing the slot closes the channel
  std::optional<RuntimeJob> awaiting_ack;
  std::optional<std::string> page_id;
  std::optional<base::MonoTime> handed_out_at;
};

struct PageBridge {
  std::deque<RuntimeJob> pending;
  std::optional<std::string> page_id;
  std::optional<base::MonoTime> last_poll_at;
  std::unordered_map<std::uint64_t, AnswerSlot> slots;
  std::uint64_t polls_in_progress = 0;
};

struct LoopbackState {
  std::optional<std::string> error;
  std::optional<base::MonoTime> last_bind_attempt_at;
  bool listening = false;
};

struct ListenerEntry {
  std::string iface;
  std::optional<std::string> error;
  std::optional<base::MonoTime> last_bind_attempt_at;
  std::shared_ptr<std::atomic<bool>> stop;  // present exactly while a listener runs
  // The listener's server, closed together with setting `stop` so that its address is free at once.
  std::shared_ptr<base::http::Server> server;
};

struct HotspotState {
  bool enabled = false;
  std::optional<std::string> updated_at;
};

struct AuthFailureEntry {
  std::uint32_t failures = 0;
  base::MonoTime window_start;
};

// (interface name, IPv4 address text)
using LanAddress = std::pair<std::string, std::string>;

// At most this many bytes of job bodies are held at once, across all connections.
inline constexpr std::uint64_t kJobBodyBudget = 256ull * 1024 * 1024;

// A pool for the Runtime API's threads: 2 MiB stacks, idle threads retire after a while.
std::shared_ptr<base::ThreadPool> make_request_threads();

struct RuntimeState : std::enable_shared_from_this<RuntimeState> {
  // `env` (the system's in the app, a fake in tests) outlives the state.
  explicit RuntimeState(platform::Env& env) : env(env), clock(env.clock()) {}

  // Every OS call of the Runtime API goes through it: randomness, the interfaces, the state
  // files' steps.
  platform::Env& env;
  // env.clock(), kept: every wait and time-out of the service is measured on it.
  const std::shared_ptr<base::Clock> clock;

  std::optional<std::filesystem::path> state_dir;

  std::mutex api_key_lock;
  std::string api_key;

  std::mutex bridge_lock;
  PageBridge bridge;
  std::condition_variable bridge_wakeup;

  std::atomic<std::uint64_t> next_job_id{0};

  std::mutex loopback_lock;
  LoopbackState loopback;

  std::mutex listeners_lock;
  std::map<std::string, ListenerEntry> listeners;

  std::mutex hotspot_lock;
  HotspotState hotspot;

  std::mutex auth_lock;
  std::unordered_map<std::string, AuthFailureEntry> auth_failures;

  std::atomic<std::uint64_t> in_flight{0};
  // The bytes of job bodies held at once, from before they are read until the page has them
  // (the last copy of a body gives its bytes back), counted as the buffers hold them.
  base::ByteBudget body_budget{kJobBodyBudget};

  std::mutex web_root_lock;
  std::optional<std::filesystem::path> web_root;

  std::uint16_t port = 8088;

  // Serialises the save-then-swap of key rotation and of the hotspot switch, so the state file
  // and memory always agree.
  std::mutex switch_lock;
  // Serialises binding the 127.0.0.1 listener, so overlapping supervisor runs never race for
  // the port against each other (which would log a false "in use" warning).
  std::mutex loopback_bind_lock;

  // The threads of the Runtime API: every accept loop and every request runs on one of them
  // (2 MiB stacks), an idle one when there is one. Whoever drops the state shuts it down first.
  std::shared_ptr<base::ThreadPool> request_threads = make_request_threads();
  // Of them, those at work on requests: the accept loops hand a request out only while fewer
  // than a bound are (api_request.cpp), so a flood of requests waits in its server's queue rather
  // than raise a thread each. An accept loop that finds none free waits under the lock.
  std::atomic<std::size_t> workers{0};
  std::atomic<std::size_t> worker_waiters{0};
  std::mutex workers_lock;
  std::condition_variable worker_freed;

  // The service's timers (the listener supervisor). Last, so they stop before anything they use
  // goes away.
  base::Scheduler timers{clock};
};

// The key in force now.
inline std::string current_api_key(RuntimeState& state) {
  std::lock_guard<std::mutex> g(state.api_key_lock);
  return state.api_key;
}

}  // namespace app
