#pragma once
// A raw HTTP/1.1 client for tests: sends exact bytes, reads the answer to the end of the
// connection, and parses it (chunked bodies decoded) so tests can check every byte.
#include <chrono>
#include <cstdint>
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
  std::string raw;                                           // every byte received
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const;  // first, any case
  int header_count(std::string_view name) const;
};

// Sends `request` to ip:port and reads until the server closes the connection (or `timeout`).
// Nothing when the connection fails or nothing parsable arrives.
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
