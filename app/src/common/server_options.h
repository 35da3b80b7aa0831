#pragma once
// The settings every HTTP server of the app binds with (the page server, the Runtime API's
// listeners): the server's defaults, and its notices (a connection cap biting) go to the log. They
// share the process's one admission (base/http/admission.h), whose cap fit_connection_cap sets.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/http/server.h"
#include "platform/env/env.h"

namespace app {

base::http::ServerOptions app_server_options();
// The Runtime API's listeners, which serve many clients at once: as app_server_options, with one
// I/O thread per hardware thread (2 to 8) rather than the server's 2, and a door that names the
// user at the other end of a loopback connection over `env` (which outlives the server).
base::http::ServerOptions runtime_server_options(platform::Env& env);
// The page server, which serves only the app's own user (own_user_gate.h): as app_server_options,
// with the gate over `env` (which outlives the server).
base::http::ServerOptions page_server_options(platform::Env& env);

// Descriptors kept for what the app opens beside its connections once started: the owner lookups
// and newcomers being judged at each server's door, the page's files, the relay's outgoing
// connections, state files.
inline constexpr std::uint64_t kDescriptorReserve = 32;

struct ConnectionRoom {
  std::uint64_t limit = 0;  // the open-file limit
  std::uint64_t held = 0;   // open, other than connections
  std::size_t cap = 0;      // connections that fit the rest, less kDescriptorReserve
};
// Fits the cap every server of the app shares to the descriptors the app holds now: what is left
// of the open-file limit once they and kDescriptorReserve are taken, at most
// app_server_options().max_connections. Nothing (the cap stays) when the descriptors cannot be
// read. Any thread.
std::optional<ConnectionRoom> fit_connection_cap(platform::Env& env);
// Logs "WARNING: the open-file limit allows … connections at once, not …" when `room`'s cap is
// lower than the app's servers would take and differs from the one said before.
void say_connection_cap(const ConnectionRoom& room);

}  // namespace app
