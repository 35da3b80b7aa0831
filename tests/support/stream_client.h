#pragma once
// A raw TCP client for tests that watch an answer as it streams in, or that play a slow or
// stalled peer: it sends what it is told, reads when asked, and says when the server closed.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

class StreamingClient {
 public:
  // Connects to ip:port and sends `request` (may be empty).
  StreamingClient(std::uint16_t port, std::string_view request, const std::string& ip = "127.0.0.1");
  ~StreamingClient();
  StreamingClient(const StreamingClient&) = delete;
  StreamingClient& operator=(const StreamingClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends more bytes; false when the connection is gone.
  bool send(std::string_view bytes);
  // Reads until `marker` is in what arrived (true) or `timeout` passed / the peer closed.
  bool read_until(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads to the end of the connection.
  void read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads (and keeps) what arrives until the server ends the connection: true when it did
  // within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the sending side: the server sees the end of the stream.
  void shutdown_write();
  void close();
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

}  // namespace testsupport
