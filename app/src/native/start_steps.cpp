/*
 * Composes the start-up log lines, reads the self-test switch, binds the page server, checks the
 * connection cap and makes the page token. Environment values, waits, random bytes and alerts all
 * go through the Env passed in. Where a step cannot go on it calls fatal_startup(), which does not
 * return, so the code after such a call can rely on the step having succeeded.
 */
#include "app/src/native/start_steps.h"

#include "app/src/common/log.h"
#include "app/src/common/server_options.h"
#include "app/src/native/fatal_startup.h"
#include "base/identity.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace app {

std::string start_line(const SystemFacts& f) {
  return fmt::format("start v{} \u00b7 {} ({}) \u00b7 {} GB \u00b7 macOS {} \u00b7 WebKit {} \u00b7 {}P+{}E cores",
                     base::kAppVersion, f.chip, f.chip_family, f.mem_gb, f.macos,
                     f.webkit.empty() ? "unknown" : f.webkit, f.perf_cores, f.eff_cores);
}

void log_start_line(const SystemFacts& facts) { log_line(start_line(facts)); }

void log_test_notes(const SystemFacts& facts, const FactsOverrides& overrides) {
  // A value that is not valid UTF-8 gets no note. The GB figure comes from the facts, so the line
  // shows what is really reported beside what was asked for.
  if (overrides.simulate_mem_gb && base::is_valid_utf8(*overrides.simulate_mem_gb)) {
    logf("NOTE: QB_MAC_SIMULATE_MEM_GB={} \u2014 reporting {} GB to the page (test only)",
         *overrides.simulate_mem_gb, facts.mem_gb);
  }
  if (auto simulated = simulated_webkit(overrides.simulate_webkit)) {
    logf("NOTE: QB_MAC_SIMULATE_WEBKIT={} \u2014 checking the WebKit floor against it (test only)", *simulated);
  }
}

// A value that is not valid UTF-8 still counts as set here, while selftest_value() gives nothing
// for it.
bool selftest_flag(platform::Env& env) {
  auto v = env.env_var("QB_MAC_SELFTEST");
  return v && !v->empty();
}

std::optional<std::string> selftest_value(platform::Env& env) {
  auto v = env.env_var("QB_MAC_SELFTEST");
  if (!v || v->empty() || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<PageServerBinding> search_page_port(platform::Env& env, const PageBindFn& bind) {
  const auto clock = env.clock();
  std::optional<PageServerBinding> found;
  for (int attempt = 0; attempt < kFirstPortTries && !found; ++attempt) {
    // The wait comes before a retry, not after a failure: 12 tries cost at most 11 waits of 250
    // ms, 2.75 s in all, and the other ports follow without a further wait.
    if (attempt > 0) clock->sleep_for(kFirstPortRetryDelay);
    if (auto server = bind(kPagePorts[0])) found = PageServerBinding{*server, kPagePorts[0]};
  }
  for (std::size_t i = 1; i < kPagePorts.size() && !found; ++i) {
    if (auto server = bind(kPagePorts[i])) found = PageServerBinding{*server, kPagePorts[i]};
  }
  // The port is part of a web origin, and browsers keep storage per origin, so a page on 47322
  // does not see what was stored under 47321.
  if (found && found->port != kPagePorts[0]) {
    logf("WARNING: port {} was taken \u2014 serving on {}; this origin has its own (empty) model cache and run "
         "history",
         kPagePorts[0], found->port);
  }
  return found;
}

PageServerBinding bind_page_server(platform::Env& env) {
  auto found = search_page_port(
      env, [&env](std::uint16_t port) { return base::http::Server::bind("127.0.0.1", port, page_server_options(env)); });
  if (!found) {
    fatal_startup(env, fmt::format("no loopback port free among [{}, {}, {}, {}]", kPagePorts[0], kPagePorts[1],
                              kPagePorts[2], kPagePorts[3]));
  }
  // A value is certain here, since the branch above does not return.
  return *found;
}

void fit_connections_or_end(platform::Env& env) {
  const auto room = fit_connection_cap(env);
  if (!room) return;
  // A cap of 16 is reported and start-up goes on; a cap of 15 ends the process below.
  if (room->cap >= kFewestConnections) return say_connection_cap(*room);
  fatal_startup(env, fmt::format("the open-file limit of {} leaves room for {} connections ({} descriptors are open, "
                                 "{} are kept for the app's own use); at least {} are needed to serve",
                                 room->limit, room->cap, room->held, kDescriptorReserve, kFewestConnections));
}

std::string make_page_token(platform::Env& env) {
  unsigned char bytes[16];
  // Ends the process before the buffer is read, so no token is made from unfilled bytes.
  if (!env.random_bytes(bytes, sizeof bytes)) fatal_startup(env, "no random bytes for the page token");
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace app
