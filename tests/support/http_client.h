#pragma once
// The raw HTTP/1.1 client of the tests and benchmarks: it sends exact bytes over one TCP
// connection and reads as it is told (up to a marker, one whole answer, or to the server's close),
// so a test can check every byte of an answer, watch it stream in, or play a slow or stalled peer.
// Answers are parsed by Beast (chunked bodies decoded). One thread uses a client at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // de-chunked
  std::string raw;                                           // every byte of the answer
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const;  // first, any case
  int header_count(std::string_view name) const;
};

class StreamingClient {
 public:
  // Connects to ip:port (IPv4 or IPv6) and sends `request` (may be empty). `receive_buffer`, when
  // not 0, is the socket's receive buffer in bytes, set before connecting: a client that reads
  // slowly then holds little of the answer in its socket. `source`, when given, is the address it
  // connects from (127.0.0.2: another peer of a loopback server).
  StreamingClient(std::uint16_t port, std::string_view request, const std::string& ip = "127.0.0.1",
                  int receive_buffer = 0, const std::string& source = "");
  ~StreamingClient();
  StreamingClient(const StreamingClient&) = delete;
  StreamingClient& operator=(const StreamingClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends more bytes; false when the connection is gone (the server may have answered early and
  // closed: what it said can still be read).
  bool send(std::string_view bytes);
  // Reads until `marker` is in what arrived (true) or `timeout` passed / the peer closed.
  bool read_until(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until at least `n` bytes arrived in all (true) or `timeout` passed / the peer closed.
  bool read_at_least(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads what has arrived, at most `most` bytes, without waiting; the number of bytes read.
  std::size_t read_available(std::size_t most);
  // How many bytes have arrived in the socket and are not read yet (safe from any thread).
  std::size_t bytes_waiting() const;
  // Reads to the end of the connection.
  void read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads (and keeps) what arrives until the server ends the connection: true when it did
  // within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads one whole answer (its head, then the body its framing gives) and takes its bytes out of
  // received(), so the next answer on a kept-alive connection starts after it. With `on_body` the
  // body goes there piece by piece instead of into the answer. Nothing when the connection ends,
  // or `timeout` passes, before the answer is complete, or when it cannot be parsed.
  std::optional<RawResponse> read_response(bool head_request = false,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                           const std::function<void(std::string_view)>& on_body = {});
  // Ends the sending side: the server sees the end of the stream.
  void shutdown_write();
  // After shutdown_write(): true once the server's system has acknowledged the end of the stream
  // (it is in the server's socket, read or not), within `timeout`.
  bool end_acknowledged(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `bytes` and ends the sending side in one segment, as a client that half-closes right
  // after its request does at best: the server finds the end there with the last byte.
  bool send_and_shut(std::string_view bytes);
  void close();
  // Closes with a reset (RST) instead of the end of the stream, as a client that aborts does.
  void reset();
  const std::string& received() const { return received_; }

 private:
  enum class Got { bytes, end, timeout };
  // Waits for bytes until `deadline` and appends them to received().
  Got receive_more(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string received_;
};

// Sends `request` to ip:port on a new connection and reads until the server closes it (or
// `timeout`). Nothing when the connection fails or nothing parsable arrives.
std::optional<RawResponse> http_exchange(const std::string& ip, std::uint16_t port,
                                         std::string_view request, bool head_request = false,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Builds "METHOD target HTTP/1.1" with Host, the given headers, Content-Length when a body is
// given, and "Connection: close".
std::string build_request(std::string_view method, std::string_view target, std::string_view host,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          std::optional<std::string_view> body = std::nullopt);

// Parses a full response text (as received until close).
std::optional<RawResponse> parse_response(std::string_view raw, bool head_request = false);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// A listening socket that holds a port busy until destroyed (to make binds fail).
class PortBlocker {
 public:
  PortBlocker(const std::string& ip, std::uint16_t port);
  ~PortBlocker();
  bool ok() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

}  // namespace testsupport
