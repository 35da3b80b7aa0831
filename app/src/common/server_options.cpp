/*
 * Builds the options for the app's servers from one common base, adding the gate that suits each,
 * and fits the shared connection cap to the open-file limit. fit_connection_cap measures and sets
 * the cap; say_connection_cap takes its result and logs a lowered one.
 */
#include "app/src/common/server_options.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/src/common/log.h"
#include "app/src/common/own_user_gate.h"
#include "app/src/common/peer_user_gate.h"
#include "base/http/admission.h"

namespace app {

base::http::ServerOptions app_server_options() {
  base::http::ServerOptions o;
  o.log = [](std::string_view line) { log_line(line); };
  return o;
}

base::http::ServerOptions runtime_server_options(platform::Env& env) {
  // Worked out once per process. hardware_concurrency may return 0 when the count is unknown,
  // which gives 2 threads; 6 stays 6 and 16 becomes 8.
  static const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  base::http::ServerOptions o = app_server_options();
  o.io_threads = threads;
  o.gate = std::make_shared<PeerUserGate>(env);
  return o;
}

base::http::ServerOptions page_server_options(platform::Env& env) {
  base::http::ServerOptions o = app_server_options();
  o.gate = std::make_shared<OwnUserGate>(env);
  return o;
}

std::optional<ConnectionRoom> fit_connection_cap(platform::Env& env) {
  const auto use = env.descriptors();
  if (!use) return std::nullopt;
  const auto admission = base::http::ConnectionAdmission::process();
  const std::size_t wanted = app_server_options().max_connections;
  const std::uint64_t connections = admission->open();
  ConnectionRoom room;
  room.limit = use->limit;
  // The two counts are taken at different moments, so connections may exceed the open descriptors;
  // the unsigned subtraction would then wrap to a huge number. With 50 open and 20 of them
  // connections, held is 30.
  room.held = use->open > connections ? use->open - connections : 0;
  room.cap = admission->fit(room.limit, room.held, kDescriptorReserve, wanted);
  return room;
}

void say_connection_cap(const ConnectionRoom& room) {
  const std::size_t wanted = app_server_options().max_connections;
  static std::mutex said_mu;
  // Remembers the last cap logged, across all callers and under the mutex, so repeated fits with
  // the same result give one warning.
  static std::size_t said = wanted;
  std::lock_guard<std::mutex> g(said_mu);
  if (room.cap >= wanted || room.cap == said) return;
  said = room.cap;
  logf("WARNING: the open-file limit allows {} connections at once, not {}", room.cap, wanted);
}

}  // namespace app
