#include "app/src/common/server_options.h"

#include "app/src/common/log.h"

namespace app {

base::http::ServerOptions app_server_options() {
  base::http::ServerOptions o;
  o.log = [](std::string_view line) { log_line(line); };
  return o;
}

}  // namespace app
