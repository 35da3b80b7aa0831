/*
 * One accept thread polls the listening socket and gives each connection a thread of its own,
 * which collects bytes until a head and its body are complete, records the request, and calls the
 * handler with a Conn to answer through. The server object and its threads exchange handler and
 * requests through the shared state, under its mutex. The stop flag there ends the threads: socket
 * waits look at it every 50 ms, and the condition variable cuts a handler's pause short.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>

#include "base/text/strings.h"

namespace testsupport {

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (base::iequals_ascii(n, name)) return v;
  return std::nullopt;
}

// mu guards the stop flag, the handler and both lists; cv wakes paused handlers once stop is set.
struct ScriptedServer::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  Handler handler;
  std::vector<SeenRequest> seen;
  std::vector<std::thread> connections;
};

namespace {

class Conn final : public ScriptedConnection {
 public:
  Conn(int fd, std::shared_ptr<void> keep, std::mutex& mu, std::condition_variable& cv, const bool& stop)
      : fd_(fd), keep_(std::move(keep)), mu_(mu), cv_(cv), stop_(stop) {}
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Only marks the connection: the serving loop sees the flag after the handler returns, and shuts
  // the socket down there.
  void close() override { closed = true; }
  bool stopping() const override {
    std::lock_guard<std::mutex> g(mu_);
    return stop_;
  }
  void pause(int ms) override {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stop_; });
  }
  bool closed = false;

 private:
  int fd_;
  // Shares ownership of the state that the references below point into, so they stay valid as long
  // as this object.
  std::shared_ptr<void> keep_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  const bool& stop_;
};

// Reads until `buf` holds a whole head; false when the peer closed or the server stops.
bool read_more(int fd, std::string& buf, const std::function<bool()>& stopping) {
  char tmp[65536];
  for (;;) {
    if (stopping()) return false;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms, so a silent peer cannot keep the thread from seeing a stop.
    const int r = ::poll(&p, 1, 50);
    if (r < 0) return false;
    if (r == 0) continue;
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

// For "GET /x HTTP/1.1\r\nHost: a\r\n" the spaces are at 3 and 6, giving GET and /x. pos is then
// 15, the header is taken from 17 up to 24, and 24 + 2 reaches the size of 26, which ends the
// loop.
std::optional<SeenRequest> parse_head(std::string_view head) {
  SeenRequest r;
  std::size_t pos = head.find("\r\n");
  const std::string_view line = head.substr(0, pos);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string_view h = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    pos = next;
    const auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(base::trim_ascii(h.substr(colon + 1))));
  }
  return r;
}

}  // namespace

ScriptedServer::ScriptedServer(Handler handler) : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_fd_, 64) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  // The acceptor goes first: once it has ended, no connection thread can be added and nothing
  // polls the listening socket, so that can be closed.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    // Taken out under the lock but joined without it, since the connection threads need mu to see
    // the stop flag and finish.
    conns.swap(shared_->connections);
  }
  for (auto& t : conns) t.join();
}

std::string ScriptedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  return shared_->seen;
}

void ScriptedServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->handler = std::move(handler);
}

void ScriptedServer::accept_loop() {
  auto shared = shared_;
  const auto stopping = [shared] {
    std::lock_guard<std::mutex> g(shared->mu);
    return shared->stop;
  };
  while (!stopping()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(shared->mu);
    shared->connections.emplace_back([shared, fd, stopping] {
      Conn conn(fd, shared, shared->mu, shared->cv, shared->stop);
      std::string buf;
      while (!conn.closed) {
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          if (!read_more(fd, buf, stopping)) {
            ::close(fd);
            return;
          }
        }
        // end + 2 keeps the last header's own line break, while the erase drops all four bytes;
        // what follows stays in buf as the body or the next request.
        auto req = parse_head(std::string_view(buf).substr(0, end + 2));
        buf.erase(0, end + 4);
        if (!req) break;
        std::size_t want = 0;
        if (auto len = req->header("Content-Length")) want = static_cast<std::size_t>(std::stoull(*len));
        while (buf.size() < want) {
          if (!read_more(fd, buf, stopping)) {
            ::close(fd);
            return;
          }
        }
        req->body = buf.substr(0, want);
        buf.erase(0, want);
        Handler handler;
        {
          std::lock_guard<std::mutex> g2(shared->mu);
          // Recorded before the handler runs, so a client that has its answer finds the request in
          // requests().
          shared->seen.push_back(*req);
          // A copy, called without the lock: the handler can then use stopping() and pause(),
          // which take mu, and set_handler() affects later requests.
          handler = shared->handler;
        }
        handler(*req, conn);
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    });
  }
}

std::string http_answer(int status, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  // Counted from the body, so an empty one gives Content-Length: 0 and the client need not wait
  // for a close.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

}  // namespace testsupport
