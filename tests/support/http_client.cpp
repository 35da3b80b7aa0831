#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>

#include "base/text/strings.h"

namespace testsupport {

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (base::iequals_ascii(n, name)) return v;
  return std::nullopt;
}

int RawResponse::header_count(std::string_view name) const {
  int c = 0;
  for (const auto& [n, v] : headers)
    if (base::iequals_ascii(n, name)) ++c;
  return c;
}

namespace {

int connect_to(const std::string& ip, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof(sockaddr_in);
    family = AF_INET;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<RawResponse> parse_response(std::string_view raw, bool head_request) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  p.header_limit(1 << 20);
  p.eager(true);
  if (head_request) p.skip(true);
  boost::system::error_code ec;
  std::size_t used = p.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  (void)used;
  if (ec == http::error::need_more && !p.is_header_done()) return std::nullopt;
  if (!p.is_done()) {
    p.put_eof(ec);
  }
  if (!p.is_header_done()) return std::nullopt;
  RawResponse r;
  auto& m = p.get();
  r.status = static_cast<int>(m.result_int());
  r.reason = std::string(m.reason());
  for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = m.body();
  r.raw = std::string(raw);
  r.chunked = p.chunked();
  return r;
}

std::optional<RawResponse> http_exchange(const std::string& ip, std::uint16_t port,
                                         std::string_view request, bool head_request,
                                         std::chrono::milliseconds timeout) {
  const int fd = connect_to(ip, port);
  if (fd < 0) return std::nullopt;
  std::string_view left = request;
  while (!left.empty()) {
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer early (413) and close: read what it said
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
    if (ms <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (raw.empty()) return std::nullopt;
  return parse_response(raw, head_request);
}

std::string build_request(std::string_view method, std::string_view target, std::string_view host,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::optional<std::string_view> body) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(host).append("\r\n");
  for (const auto& [n, v] : headers) r.append(n).append(": ").append(v).append("\r\n");
  if (body) r.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  r.append("Connection: close\r\n\r\n");
  if (body) r.append(*body);
  return r;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

PortBlocker::PortBlocker(const std::string& ip, std::uint16_t port) {
  const bool v6 = ip.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortBlocker::~PortBlocker() { release(); }

void PortBlocker::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace testsupport
