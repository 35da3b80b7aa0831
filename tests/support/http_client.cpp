/*
 * Drives one TCP socket for a test and turns the bytes that come back into RawResponse values. The
 * reads that wait go through receive_more, which appends to received_ until a fixed deadline;
 * read_response cuts what it parses off the front, while the marker and count reads leave it
 * there. http_exchange is the short path: connect and send, read until the close, parse the whole
 * text. Closing sets fd_ to -1, which the methods treat as no connection, so they can still be
 * called afterwards.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <thread>

#include "base/text/strings.h"

namespace testsupport {

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (base::iequals_ascii(n, name)) return v;
  return std::nullopt;
}

// Shows repeats that header() hides by returning the first match: a name sent twice gives 2, an
// absent one 0.
int RawResponse::header_count(std::string_view name) const {
  int c = 0;
  for (const auto& [n, v] : headers)
    if (base::iequals_ascii(n, name)) ++c;
  return c;
}

namespace {

namespace http = boost::beast::http;

// `ip`:`port` as a socket address; its length, 0 when `ip` does not parse.
socklen_t socket_address(const std::string& ip, std::uint16_t port, sockaddr_storage& ss) {
  ss = {};
  // A colon occurs in IPv6 text but not in dotted IPv4, so it picks the family; sockaddr_storage
  // has room for either.
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    return inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) == 1 ? sizeof(sockaddr_in6) : 0;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  return inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1 ? sizeof(sockaddr_in) : 0;
}

int connect_to(const std::string& ip, std::uint16_t port, int receive_buffer, const std::string& source) {
  sockaddr_storage ss{};
  const socklen_t len = socket_address(ip, port, ss);
  if (len == 0) return -1;
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // TCP settles its window scale in the handshake, so the buffer size has to be set before
  // connect() to shape it.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_storage from{};
  // Port 0 fixes the source address and leaves its port to the system. A source that does not
  // parse, or cannot be bound, fails the whole connection rather than being ignored.
  const socklen_t from_len = source.empty() ? 0 : socket_address(source, 0, from);
  if ((!source.empty() && (from_len == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0)) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  // Without Nagle's delay, a small piece sent on its own leaves at once instead of waiting for
  // earlier bytes to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A template because read_response parses with buffer_body and parse_response with string_body,
// which are different message types.
template <class Message>
void take_head(const Message& m, bool chunked, RawResponse& r) {
  r.status = static_cast<int>(m.result_int());
  r.reason = std::string(m.reason());
  for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.chunked = chunked;
}

}  // namespace

// A failed connect leaves fd_ at -1 and the send does nothing. The result of the send is not kept,
// so callers learn of a failed connection from connected().
StreamingClient::StreamingClient(std::uint16_t port, std::string_view request, const std::string& ip,
                                 int receive_buffer, const std::string& source)
    : fd_(connect_to(ip, port, receive_buffer, source)) {
  send(request);
}

StreamingClient::~StreamingClient() { close(); }

void StreamingClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool StreamingClient::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // The kernel may take only part: of 100 bytes with 60 taken, the next turn sends 40.
    // MSG_NOSIGNAL makes a broken connection an error here instead of a SIGPIPE that would end the
    // test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

// The deadline is a point in time, not a length, so a caller that loops over many small pieces
// still stops when its own timeout is up.
StreamingClient::Got StreamingClient::receive_more(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return Got::end;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // Part of a millisecond counts as 0 and ends the wait. A negative value must not reach poll,
  // which would take it as waiting forever.
  if (left <= 0) return Got::timeout;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return Got::timeout;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // A reset (-1) and an orderly close (0) both count as the end, so callers cannot tell them
  // apart.
  if (n <= 0) return Got::end;
  received_.append(buf, static_cast<std::size_t>(n));
  return Got::bytes;
}

bool StreamingClient::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks at the bytes already held before waiting. They are not consumed, so a second call with
  // the same marker succeeds at once on the old match.
  while (received_.find(marker) == std::string::npos) {
    if (receive_more(deadline) != Got::bytes) return received_.find(marker) != std::string::npos;
  }
  return true;
}

bool StreamingClient::read_at_least(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Counts what received_ holds now: bytes from earlier reads count towards `n`, those
  // read_response has taken out do not.
  while (received_.size() < n) {
    if (receive_more(deadline) != Got::bytes) return received_.size() >= n;
  }
  return true;
}

std::size_t StreamingClient::read_available(std::size_t most) {
  if (fd_ < 0 || most == 0) return 0;
  std::string buf(most, '\0');
  const ssize_t n = ::recv(fd_, buf.data(), most, MSG_DONTWAIT);
  // 0 covers nothing there yet, a closed peer and an error alike; closed_by_peer is the call that
  // tells an end from silence.
  if (n <= 0) return 0;
  received_.append(buf, 0, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

bool StreamingClient::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    switch (receive_more(deadline)) {
      case Got::bytes: break;
      // Also the answer for a client that was closed on this side, as receive_more reports the end
      // when there is no socket.
      case Got::end: return true;
      case Got::timeout: return false;
    }
  }
}

void StreamingClient::read_to_end(std::chrono::milliseconds timeout) { (void)closed_by_peer(timeout); }

// Each turn feeds received_ to the parser, removes what it used, passes on the decoded body bytes,
// and waits for input only when the parser can go no further. Bytes are removed as they are
// parsed, so after a failure the start of the answer is already gone from received_ and the call
// cannot simply be repeated.
std::optional<RawResponse> StreamingClient::read_response(bool head_request, std::chrono::milliseconds timeout,
                                                          const std::function<void(std::string_view)>& on_body) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  http::response_parser<http::buffer_body> p;
  // Beast's default limits would turn a large answer into a parse error; the head may take 1 MiB
  // (1 << 20) here.
  p.body_limit(boost::none);
  p.header_limit(1 << 20);
  p.eager(true);
  // An answer to HEAD can announce a Content-Length yet carry no body; the parser would otherwise
  // wait for bytes that never come.
  if (head_request) p.skip(true);
  RawResponse r;
  char piece[65536];
  bool ended = false;
  for (;;) {
    // Asked before put(), which may itself finish the head. Body bytes right behind the head then
    // find no buffer, the parser stops with need_buffer, and the next turn supplies `piece`.
    const bool into_piece = p.is_header_done();
    if (into_piece) {
      p.get().body().data = piece;
      p.get().body().size = sizeof piece;
    }
    boost::system::error_code ec;
    std::size_t used = 0;
    if (ended) {
      // Completes a body that is framed by the close of the connection; one that falls short of
      // its Content-Length gets an error instead.
      p.put_eof(ec);
    } else {
      used = p.put(boost::asio::buffer(received_.data(), received_.size()), ec);
      // With `on_body` neither raw nor body is filled, so a long stream is not held in memory.
      if (!on_body) r.raw.append(received_, 0, used);
      received_.erase(0, used);
    }
    if (into_piece) {
      // The parser lowers size to the room left: 65000 left of 65536 means 536 bytes were written.
      // They are passed on before `ec` is looked at, because need_buffer also comes with a full
      // piece.
      const std::string_view got(piece, sizeof piece - p.get().body().size);
      if (on_body) {
        if (!got.empty()) on_body(got);
      } else {
        r.body.append(got);
      }
    }
    if (ec == http::error::need_buffer) continue;
    if (ec && ec != http::error::need_more) return std::nullopt;
    if (p.is_done()) {
      take_head(p.get(), p.chunked(), r);
      return r;
    }
    if (ended) return std::nullopt;
    // Bytes are left and the parser is still moving, so parse on before waiting: the rest of the
    // answer may already be here, and a wait could time out for nothing.
    if (used > 0 && !received_.empty()) continue;
    switch (receive_more(deadline)) {
      case Got::bytes: break;
      case Got::end: ended = true; break;
      case Got::timeout: return std::nullopt;
    }
  }
}

void StreamingClient::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::size_t StreamingClient::bytes_waiting() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

bool StreamingClient::end_acknowledged(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    // FIN_WAIT2 begins when our end of stream is acknowledged; TIME_WAIT follows once the peer has
    // ended its side too.
    if (info.tcpi_state == TCP_FIN_WAIT2 || info.tcpi_state == TCP_TIME_WAIT) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The connection has TCP_NODELAY set, so without the cork the bytes would leave at once and the
// end in a segment of its own.
bool StreamingClient::send_and_shut(std::string_view bytes) {
  if (fd_ < 0) return false;
  // Corked, the bytes wait in the socket; the end of the stream then leaves with them.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  const bool sent = send(bytes);
  shutdown_write();
  return sent;
}

void StreamingClient::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of 0 makes close() drop unsent bytes and send the RST.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

std::optional<RawResponse> parse_response(std::string_view raw, bool head_request) {
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  p.header_limit(1 << 20);
  p.eager(true);
  if (head_request) p.skip(true);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  // An incomplete head gives nothing, but a body cut short still gives an answer with the part
  // that came, since the error from put_eof is not looked at. Tests that care must compare the
  // body with its Content-Length.
  if (ec == http::error::need_more && !p.is_header_done()) return std::nullopt;
  if (!p.is_done()) p.put_eof(ec);
  if (!p.is_header_done()) return std::nullopt;
  RawResponse r;
  take_head(p.get(), p.chunked(), r);
  r.body = p.get().body();
  r.raw = std::string(raw);
  return r;
}

std::optional<RawResponse> http_exchange(const std::string& ip, std::uint16_t port, std::string_view request,
                                         bool head_request, std::chrono::milliseconds timeout) {
  StreamingClient client(port, request, ip);
  if (!client.connected()) return std::nullopt;
  // Waits for the close, so a server that keeps the connection open costs the full timeout;
  // build_request asks for "Connection: close" for this.
  client.read_to_end(timeout);
  if (client.received().empty()) return std::nullopt;
  return parse_response(client.received(), head_request);
}

std::string build_request(std::string_view method, std::string_view target, std::string_view host,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::optional<std::string_view> body) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(host).append("\r\n");
  for (const auto& [n, v] : headers) r.append(n).append(": ").append(v).append("\r\n");
  // An empty body still gets "Content-Length: 0"; no body gets no such line. Given headers are
  // written as they are, so a Content-Length among them would appear as well.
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
  // Port 0 makes the system choose, and getsockname tells which it was. The socket is closed
  // before returning, so nothing reserves the port until the caller binds it.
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
  // Listening is part of the hold: on Linux, sockets that both set SO_REUSEADDR can share a port
  // while none of them listens. A failure shows as ok() being false.
  if (rc != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortBlocker::~PortBlocker() { release(); }

void PortBlocker::release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second release, or the destructor after one, harmless: the number may belong to
  // another descriptor by then.
  fd_ = -1;
}

}  // namespace testsupport
