#include "app/src/common/server_options.h"

#include <algorithm>
#include <thread>

#include "app/src/common/log.h"
#include "app/src/common/own_user_gate.h"

namespace app {

base::http::ServerOptions app_server_options() {
  base::http::ServerOptions o;
  o.log = [](std::string_view line) { log_line(line); };
  return o;
}

base::http::ServerOptions runtime_server_options() {
  static const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  base::http::ServerOptions o = app_server_options();
  o.io_threads = threads;
  return o;
}

base::http::ServerOptions page_server_options(platform::Env& env) {
  base::http::ServerOptions o = app_server_options();
  o.gate = std::make_shared<OwnUserGate>(env);
  return o;
}

}  // namespace app
