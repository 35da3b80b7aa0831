#pragma once
// The settings every HTTP server of the app binds with (the page server, the Runtime API's
// listeners): the server's defaults, and its notices (a connection cap biting) go to the log.
#include "base/http/server.h"
#include "platform/env/env.h"

namespace app {

base::http::ServerOptions app_server_options();
// The Runtime API's listeners, which serve many clients at once: as app_server_options, with one
// I/O thread per hardware thread (2 to 8) rather than the server's 2.
base::http::ServerOptions runtime_server_options();
// The page server, which serves only the app's own user (own_user_gate.h): as app_server_options,
// with the gate over `env` (which outlives the server).
base::http::ServerOptions page_server_options(platform::Env& env);

}  // namespace app
