#pragma once
// Routes the quit signals (SIGTERM, SIGINT, SIGHUP — the last one also stands for the session
// ending) into a callback, for as long as the route object lives. The signal handler only writes
// the signal number to a pipe; one watcher thread, started with the first route and stopped
// (a stop byte through the pipe) and joined when the last one goes, calls the newest route's
// callback. Outside every route the earlier dispositions hold. Callbacks run on the watcher and
// must not create or drop routes.
#include <cstdint>
#include <functional>

namespace platform::shell {

class QuitSignalRoute {
 public:
  explicit QuitSignalRoute(std::function<void()> on_quit);
  // Restores the earlier handlers when it is the last route, and waits for the watcher to end
  // (it does at once unless a callback is running).
  ~QuitSignalRoute();
  QuitSignalRoute(const QuitSignalRoute&) = delete;
  QuitSignalRoute& operator=(const QuitSignalRoute&) = delete;

 private:
  std::uint64_t id_ = 0;
};

}  // namespace platform::shell
