#pragma once
// The embedded HTTP/1.1 server: bind to an address and port, then take requests from any number
// of threads with recv()/recv_timeout(). Each connection is read by a thread of its own (Beast's
// parser over an Asio socket); a parsed request waits in the server's queue until a caller takes
// it. Keep-alive is served between answered requests; a request whose connection was taken with
// into_raw_writer() closes its connection when the writer is dropped.
//
// No Beast or Asio type appears in this header: the programs see only these classes.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using HeaderList = std::vector<Header>;

// The peer of a connection.
struct PeerAddress {
  std::string ip;  // standard text: "127.0.0.1", "::1", "::ffff:127.0.0.1", "fe80::1"
  std::uint16_t port = 0;
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes, IPv6 in all 16
};

// Limits and time-outs of a server's connections.
struct ServerOptions {
  std::size_t max_head_bytes = 64 * 1024;                  // request line + headers
  std::chrono::milliseconds head_timeout{30'000};          // to receive a whole head (also idle keep-alive)
  std::chrono::milliseconds body_read_timeout{120'000};    // without progress while reading a body
  std::chrono::milliseconds write_timeout{120'000};        // without progress while writing
  std::size_t max_connections = 2048;                      // further connections are closed at once
};

// Reads one request's body, undoing Content-Length or chunked framing. The first read answers
// "Expect: 100-continue". Used by one thread at a time.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `n` bytes into `buf`: the count, 0 at the end of the body, or nothing when the
  // connection failed, timed out or the framing is broken (the body is then unusable).
  virtual std::optional<std::size_t> read(char* buf, std::size_t n) = 0;
  // The length the request announced (Content-Length), when it announced one.
  virtual std::optional<std::uint64_t> announced_length() const { return std::nullopt; }
};

// Reads the whole body, at most `limit` bytes. Nothing when reading fails or the body is longer.
std::optional<std::string> read_body_up_to(BodyReader& reader, std::size_t limit);

// The connection itself, for answers written by hand. Bytes are buffered until flush() (or until
// the buffer grows large). Each call fails (false) once the peer is gone or a write times out.
class RawWriter {
 public:
  virtual ~RawWriter() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual bool flush() = 0;
};

// A reply handed to Request::respond(). The server adds the framing headers (Content-Length,
// Connection: close when the connection ends) after the ones given here.
class Response {
 public:
  explicit Response(std::uint16_t status = 200) : status_(status) {}
  static Response bytes(std::uint16_t status, std::string body);
  // A file streamed from disk; `size` is what Content-Length announces and what is sent.
  static Result<Response> file(std::uint16_t status, const std::filesystem::path& path);

  // Adds a header when the name is an HTTP token and the value is ASCII text without CR or LF
  // (tab and 0x20-0x7E); otherwise leaves it out and answers false.
  bool add_header(std::string_view name, std::string_view value);

  std::uint16_t status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  bool has_file() const { return fd_ != nullptr; }
  std::uint64_t body_size() const;

  struct FileHandle;  // shared ownership of an open file descriptor
  std::shared_ptr<FileHandle> file_handle() const { return fd_; }

 private:
  std::uint16_t status_;
  HeaderList headers_;
  std::string body_;
  std::shared_ptr<FileHandle> fd_;
  std::uint64_t file_size_ = 0;
};

// True when `name` is an HTTP token and `value` is header text the server writes (see add_header).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

class Connection;

// One received request. Answer it once with respond(), or take the connection with
// into_raw_writer(). A request dropped without either is answered 500 with an empty body.
// Not thread-safe: one thread owns it at a time.
class Request {
 public:
  Request(std::shared_ptr<Connection> conn, std::optional<PeerAddress> peer, std::string method,
          std::string target, HeaderList headers, bool head_method);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::optional<PeerAddress>& peer() const { return peer_; }
  const std::string& method() const { return method_; }  // as received
  const std::string& target() const { return target_; }  // the raw request target
  const HeaderList& headers() const { return headers_; }  // in order, duplicates kept
  BodyReader& body();

  // Sends the reply; a HEAD request gets the headers without the body. False when the client
  // has gone (the failure is otherwise harmless). Later calls do nothing and answer false.
  bool respond(Response response);
  // Hands over the connection for a hand-written answer; nullptr when already answered.
  std::unique_ptr<RawWriter> into_raw_writer();
  bool answered() const { return answered_; }
  // True when the client has already closed its side of the connection (or it broke). A
  // non-blocking look at the socket, for long waits that should end when nobody listens.
  bool peer_closed() const;

 private:
  std::shared_ptr<Connection> conn_;
  std::optional<PeerAddress> peer_;
  std::string method_;
  std::string target_;
  HeaderList headers_;
  bool head_method_;
  bool answered_ = false;
  std::unique_ptr<BodyReader> body_reader_;
};

class Server {
 public:
  // Binds and starts listening on `ip` ("127.0.0.1", "::1", "192.168.1.20") and `port` (0 picks a
  // free port). SO_REUSEADDR only, never SO_REUSEPORT. The error text is the system's, for
  // example "Address already in use (os error 98)".
  static Result<std::shared_ptr<Server>> bind(const std::string& ip, std::uint16_t port,
                                              ServerOptions options = {});
  ~Server();  // shuts down: the port is free again once the last reference is gone

  std::uint16_t port() const;
  const std::string& ip() const;

  // The next request, waiting as long as needed; an error once the server is shut down.
  Result<std::unique_ptr<Request>> recv();
  // The next request, or nullptr after `timeout`; an error once the server is shut down.
  Result<std::unique_ptr<Request>> recv_timeout(std::chrono::milliseconds timeout);

  // Stops accepting, closes the listening socket, drops queued requests and makes every waiting
  // and later recv() fail. Connections already handed out finish on their own.
  void shutdown();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reason phrase the server writes in status lines of respond() ("OK", "Not Found", ...).
std::string_view standard_reason(std::uint16_t status);

}  // namespace base::http
