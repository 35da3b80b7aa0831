#pragma once
// Routes the quit signals (SIGTERM, SIGINT, SIGHUP — the last one also stands for the session
// ending) into a callback, for as long as the route object lives. The signal handler only writes
// the signal number to a pipe; one watcher thread (started on first use, living with the
// process) calls the newest route's callback. Outside every route the earlier dispositions hold.
#include <cstdint>
#include <functional>

namespace platform::shell {

class QuitSignalRoute {
 public:
  explicit QuitSignalRoute(std::function<void()> on_quit);
  ~QuitSignalRoute();  // restores the earlier handlers when it is the last route
  QuitSignalRoute(const QuitSignalRoute&) = delete;
  QuitSignalRoute& operator=(const QuitSignalRoute&) = delete;

 private:
  std::uint64_t id_ = 0;
};

}  // namespace platform::shell
