#pragma once
// A scripted HTTP/1.1 server on a free loopback port, for tests of HTTP clients: each request's
// head (and its Content-Length body) is read and recorded, then the test's handler writes the
// answer as raw bytes, so it can send anything: ranges, wrong lengths, stalls, redirects.
// Connections are kept alive while the handler leaves them open. Every thread it starts ends
// when the server is destroyed (a stalled handler must watch stopping()).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent ("/x", or "http://host/x" through a proxy)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // first, any case
};

class ScriptedConnection {
 public:
  virtual ~ScriptedConnection() = default;
  virtual bool write(std::string_view bytes) = 0;  // false once the peer is gone
  virtual void close() = 0;                       // no further request on this connection
  // True once the server is being destroyed; a handler that stalls waits on this.
  virtual bool stopping() const = 0;
  // Sleeps up to `ms` of real time, less when the server stops.
  virtual void pause(int ms) = 0;
};

class ScriptedServer {
 public:
  using Handler = std::function<void(const SeenRequest&, ScriptedConnection&)>;
  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;  // "http://127.0.0.1:<port><path>"
  std::vector<SeenRequest> requests() const;
  void set_handler(Handler handler);

 private:
  struct Shared;
  void accept_loop();
  std::shared_ptr<Shared> shared_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

// A whole answer: status line, the headers, Content-Length and the body.
std::string http_answer(int status, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

}  // namespace testsupport
