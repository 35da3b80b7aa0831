#pragma once
// Loopback HTTP helpers the benchmarks share: a free port, a raw client that reads a whole answer, a
// keep-alive connection to the page API, and a fast stand-in engine page that takes jobs from
// the page bridge and answers them (GET /small: 13 bytes; GET /large: many parts).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bench {

// A loopback port nothing listens on at the moment of asking.
inline std::uint16_t free_port() {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(l);
  return ntohs(a.sin_port);
}

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A keep-alive HTTP/1.1 connection to the page API, for answers with a Content-Length.
class PageConn {
 public:
  PageConn(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  ~PageConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Status and body; 0 when the exchange failed.
  std::pair<int, std::string> request(std::string_view method, std::string_view target, std::string_view body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = connect_loopback(port_);
      if (fd_ < 0) return {0, {}};
      std::string head = fmt::format(
          "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-QB-Mac-Token: {}\r\nContent-Length: {}\r\n\r\n", method, target,
          port_, token_, body.size());
      if (!send_all(fd_, head) || !send_all(fd_, body)) {
        reset();
        continue;
      }
      auto r = read_response();
      if (r.first != 0) return r;
      reset();
    }
    return {0, {}};
  }

 private:
  void reset() {
    ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  std::pair<int, std::string> read_response() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {0, {}};
    const std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    const int status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (buf_.size() < length)
      if (!fill()) return {0, {}};
    std::string body = buf_.substr(0, length);
    buf_.erase(0, length);
    if (head.find("Connection: close") != std::string::npos) reset();
    return {status, body};
  }
  bool fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_;
  std::string token_;
  int fd_ = -1;
  std::string buf_;
};

// The engine page: one poller that takes and acknowledges jobs, and answer workers with a
// connection each. GET /small answers 13 bytes; GET /large answers `large_parts` parts of 1 MiB.
class BenchPage {
 public:
  BenchPage(std::uint16_t port, std::string token, std::size_t workers, std::size_t large_parts,
            std::size_t part_bytes = 1 << 20)
      : port_(port), token_(std::move(token)), large_parts_(large_parts), chunk_(part_bytes, 'x') {
    poller_ = std::thread([this] { poll_loop(); });
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work_loop(); });
  }
  ~BenchPage() {
    stop_ = true;
    cv_.notify_all();
    poller_.join();
    for (auto& w : workers_) w.join();
  }

 private:
  void poll_loop() {
    PageConn conn(port_, token_);
    while (!stop_) {
      auto [status, body] = conn.request("GET", "/__qb/bridge/next?page=bench", "");
      if (status != 200) continue;
      auto jobs = nlohmann::json::parse(body)["jobs"];
      if (jobs.empty()) continue;
      nlohmann::json ids = nlohmann::json::array();
      for (const auto& j : jobs) ids.push_back(j["id"]);
      conn.request("POST", "/__qb/bridge/ack", nlohmann::json{{"page", "bench"}, {"ids", ids}}.dump());
      std::lock_guard<std::mutex> g(lock_);
      for (const auto& j : jobs) queue_.push_back({j["id"].get<std::uint64_t>(), j["path"].get<std::string>()});
      cv_.notify_all();
    }
  }
  void work_loop() {
    PageConn conn(port_, token_);
    for (;;) {
      std::pair<std::uint64_t, std::string> job;
      {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait_for(g, std::chrono::milliseconds(100), [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        if (queue_.empty()) continue;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      const std::string base = "/__qb/bridge/" + std::to_string(job.first);
      conn.request("POST", base + "/head", R"({"status":200,"headers":[["content-type","text/plain"]]})");
      if (job.second == "/large") {
        for (std::size_t i = 0; i < large_parts_; ++i)
          if (conn.request("POST", base + "/data", chunk_).first != 200) break;
      } else {
        conn.request("POST", base + "/data", "small answer\n");
      }
      conn.request("POST", base + "/end", "");
    }
  }

  std::uint16_t port_;
  std::string token_;
  std::size_t large_parts_;
  std::string chunk_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, std::string>> queue_;
  std::thread poller_;
  std::vector<std::thread> workers_;
};

// Reads a whole answer (until the server closes); the payload byte count after de-chunking, or
// nothing when the status is not 200 or the framing is broken.
inline std::optional<std::uint64_t> read_answer(int fd, int* status = nullptr) {
  std::string buf;
  std::vector<char> tmp(1 << 20);
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, tmp.data(), tmp.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.append(tmp.data(), static_cast<std::size_t>(n));
  }
  if (status) *status = std::atoi(buf.c_str() + 9);
  if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return std::nullopt;
  const bool chunked = buf.substr(0, end).find("Transfer-Encoding: chunked") != std::string::npos;
  buf.erase(0, end + 4);
  std::uint64_t payload = 0;
  std::uint64_t left_in_chunk = 0;  // payload bytes (+2 for CR LF) still to skip
  bool done = false;
  for (;;) {
    // Consume what the buffer holds.
    while (!buf.empty() && !done) {
      if (!chunked) {
        payload += buf.size();
        buf.clear();
        break;
      }
      if (left_in_chunk > 0) {
        const auto take = std::min<std::uint64_t>(left_in_chunk, buf.size());
        buf.erase(0, take);
        left_in_chunk -= take;
        continue;
      }
      const auto crlf = buf.find("\r\n");
      if (crlf == std::string::npos) break;
      const auto size = std::stoull(buf.substr(0, crlf), nullptr, 16);
      buf.erase(0, crlf + 2);
      if (size == 0) {
        done = true;
        break;
      }
      payload += size;
      left_in_chunk = size + 2;
    }
    if (done) return payload;
    const ssize_t n = ::recv(fd, tmp.data(), tmp.size(), 0);
    if (n < 0) return std::nullopt;
    if (n == 0) return chunked ? std::nullopt : std::optional<std::uint64_t>(payload);
    buf.append(tmp.data(), static_cast<std::size_t>(n));
  }
}

inline std::optional<std::uint64_t> api_get(std::uint16_t port, const std::string& key, const std::string& path,
                                            int* status = nullptr) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  const std::string req =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n", path, key);
  std::optional<std::uint64_t> r;
  if (send_all(fd, req)) r = read_answer(fd, status);
  ::close(fd);
  return r;
}

}  // namespace bench
