#pragma once
// The headless backend's page on a loopback port, for a real browser to drive (page tests): the
// compiled-in assets with their security policy, the page command object as a script of its own,
// page calls as POST requests and events as a server-sent event stream. Only when asked for
// (HeadlessOptions::serve_page, or QB_SHELL_SERVE_URL_FILE naming the file that receives the
// launch URL).
//
// Guarded by a per-launch token: the launch URL carries it once, the answer sets it as a
// same-site, script-less cookie, and every later request must carry the cookie. The Host header
// must name this port on the loopback address (no rebound names), and page calls must come from
// the page's own Origin. The page may not be framed by another page (frame-ancestors 'none').
//
// Threads: two request threads and one event writer of its own, each stopped by the destructor.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/shell/page_commands.h"
#include "platform/shell/shell.h"

namespace platform::shell::headless {

// The page server's view of its app: the assets and page commands, and where page calls go.
struct BrowserPageHost {
  const AppConfig* config = nullptr;
  // A page call of the served window, as HeadlessApp::invoke takes it; false when it cannot.
  std::function<bool(std::string envelope, std::function<void(PageAnswer)> answered)> invoke;
};

class BrowserPage {
 public:
  // Binds 127.0.0.1 on a free port and starts serving.
  static base::Result<std::unique_ptr<BrowserPage>> start(BrowserPageHost host);
  ~BrowserPage();
  BrowserPage(const BrowserPage&) = delete;
  BrowserPage& operator=(const BrowserPage&) = delete;

  // "http://127.0.0.1:<port>/?token=<token>": opening it lets a browser in.
  std::string launch_url() const;
  std::uint16_t port() const;

  // Queues the event for every connected event stream. Any thread; never blocks on a client.
  void broadcast(const std::string& event, const nlohmann::json& payload);

  struct Impl;

 private:
  explicit BrowserPage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell::headless
