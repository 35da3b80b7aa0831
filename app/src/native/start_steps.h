#pragma once
// The start-up steps around the page server, in the order the app's entry calls them:
// log_start_line, log_test_notes, check_webkit_floor (webkit_floor.h), bind_page_server,
// make_page_token, make_app_state + start_activity_watchdog (app_state.h), selftest_value.
// All run on the main thread before the event loop.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/native/system_facts.h"
#include "base/http/server.h"
#include "base/result.h"
#include "base/sync/clock.h"
#include "platform/env/env.h"

namespace app {

// The page server's ports, in the order they are tried.
inline constexpr std::array<std::uint16_t, 4> kPagePorts{47321, 47322, 47323, 47324};
inline constexpr int kFirstPortTries = 12;
inline constexpr auto kFirstPortRetryDelay = std::chrono::milliseconds(250);

// "start v0.92.7 · <chip> (<family>) · <n> GB · macOS <v> · WebKit <v> · <p>P+<e>E cores"
std::string start_line(const SystemFacts& facts);
void log_start_line(const SystemFacts& facts);
// The "NOTE:" lines of the test switches that changed the facts.
void log_test_notes(const SystemFacts& facts, const FactsOverrides& overrides);

// True when QB_MAC_SELFTEST is set to a non-empty value.
bool selftest_flag(platform::Env& env);
// The value of QB_MAC_SELFTEST when it is valid UTF-8 and not empty.
std::optional<std::string> selftest_value(platform::Env& env);

struct PageServerBinding {
  std::shared_ptr<base::http::Server> server;
  std::uint16_t port = 0;
};
using PageBindFn = std::function<base::Result<std::shared_ptr<base::http::Server>>(std::uint16_t)>;

// The first port: up to 12 tries 250 ms apart; then each other port once. Logs the warning when
// the port found is not the first. Nothing when no port binds (bind errors are not logged).
// The waits go on env's clock.
std::optional<PageServerBinding> search_page_port(platform::Env& env, const PageBindFn& bind);
// The search on 127.0.0.1, the server serving only env's user (page_server_options); ends the
// process through fatal_startup when no port is free.
PageServerBinding bind_page_server(platform::Env& env);

// The fewest connections the app serves with: the page's own (its files, the bridge's polls and
// parts, its beacons) beside a few clients of the Runtime API.
inline constexpr std::size_t kFewestConnections = 16;
// Fits the connection cap to the descriptors the app holds once its servers are bound
// (fit_connection_cap); ends the process through fatal_startup, before any listener is said to
// listen, when fewer than kFewestConnections fit. Main thread, during start-up.
void fit_connections_or_end(platform::Env& env);

// 16 bytes of env's random source as 32 lowercase hex digits; new at every launch, never stored.
// A failing source ends the process through fatal_startup.
std::string make_page_token(platform::Env& env);

}  // namespace app
