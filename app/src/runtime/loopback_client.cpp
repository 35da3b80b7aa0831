#include "app/src/runtime/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/fs/atomic_file.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace app {
namespace {

// Limits a single recv, not the whole answer, so a server that keeps sending can hold a call
// longer.
constexpr int kReadTimeoutSeconds = 180;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Buffered reads of 8 KiB; an error keeps errno's text.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // One line with its line end ("" at the end of the stream); nothing on a read error.
  std::optional<std::string> line() {
    std::string out;
    for (;;) {
      // At the end of the stream a last line without a line end is returned as it is; after a read
      // error the bytes gathered so far are dropped.
      if (pos_ == len_ && !fill()) return failed_ ? std::nullopt : std::optional<std::string>(out);
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : len_ - pos_;
      out.append(start, take);
      pos_ += take;
      if (nl) return out;
    }
  }

  // Everything up to the end of the stream; a read error ends it early.
  std::string rest() {
    // Starts with what line() had buffered past the blank line; without it the body would lose its
    // beginning.
    std::string out(buf_ + pos_, len_ - pos_);
    pos_ = len_;
    while (fill()) {
      out.append(buf_, len_);
      pos_ = len_;
    }
    return out;
  }

  const std::string& error() const { return error_; }

 private:
  // Overwrites the buffer from its start, so it may run only when pos_ == len_. At the end of the
  // stream or on an error both stay as they were, still equal. A receive timeout takes the error
  // branch.
  bool fill() {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n > 0) {
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      failed_ = true;
      error_ = base::errno_text(errno);
      return false;
    }
  }

  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool failed_ = false;
  std::string error_;
};

std::uint16_t status_of(std::string_view status_line) {
  // The second field of the line split at single spaces; it keeps the line end when the line
  // has no reason phrase, and then does not parse.
  const auto sp = status_line.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view field = status_line.substr(sp + 1);
  field = field.substr(0, field.find(' '));
  const auto n = base::parse_u64_decimal(field);
  return n && *n <= 0xFFFF ? static_cast<std::uint16_t>(*n) : 0;
}

}  // namespace

// For "4\r\nWiki\r\n0\r\n\r\n" the size 4 is read at 0, the data at 3 and the next size at 9,
// where 0 ends the loop: "Wiki".
std::string decode_chunked(std::string_view data) {
  std::string out;
  std::size_t pos = 0;
  while (data.size() - pos >= 2) {
    const auto crlf = data.find("\r\n", pos);
    if (crlf == std::string_view::npos) break;
    const auto size = base::parse_u64_hex(base::trim_ascii(data.substr(pos, crlf - pos))).value_or(0);
    pos = crlf + 2;
    // Compared with what is left rather than added to pos, which a huge size could overflow. A
    // chunk cut short is dropped whole.
    if (size == 0 || size > data.size() - pos) break;
    out.append(data.substr(pos, size));
    pos += size;
    if (data.size() - pos < 2) break;
    pos += 2;
  }
  return out;
}

base::Result<LoopbackResponse> loopback_request(std::uint16_t port, const std::string& request) {
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return base::err(base::errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return base::err(base::errno_text(errno));
  }
  timeval tv{kReadTimeoutSeconds, 0};
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return base::err(base::errno_text(errno));
  std::string_view left = request;
  while (!left.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE, which by default ends
    // the process.
    const ssize_t n = ::send(sock.fd(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::err(base::errno_text(errno));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }

  LineReader reader(sock.fd());
  auto status_line = reader.line();
  if (!status_line) return base::err(reader.error());
  LoopbackResponse out;
  out.status = status_of(*status_line);
  for (;;) {
    auto line = reader.line();
    // A read error inside the head fails the call; one inside the body only shortens it.
    if (!line) return base::err(reader.error());
    if (line->empty() || *line == "\r\n") break;
    out.head_text += *line;
  }
  std::string body = reader.rest();
  if (base::ascii_lower(out.head_text).find("transfer-encoding: chunked") != std::string::npos)
    body = decode_chunked(body);
  // After de-chunking, because replacing bytes changes lengths and the chunk sizes would no longer
  // fit.
  out.body = base::utf8_lossy(body);
  return out;
}

LoopbackResponse loopback_get_request(std::uint16_t port, const std::string& path,
                                      const std::optional<std::string>& key) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (key) req += "Authorization: Bearer " + *key + "\r\n";
  req += "Connection: close\r\n\r\n";
  auto r = loopback_request(port, req);
  if (!r) return LoopbackResponse{};
  return std::move(*r);
}

std::optional<std::size_t> count_corvantis_models(const nlohmann::json* array) {
  if (!array || !array->is_array()) return std::nullopt;
  std::size_t n = 0;
  for (const auto& el : *array) {
    if (!el.is_object()) continue;
    auto id = el.find("id");
    if (id != el.end() && id->is_string() && id->get_ref<const std::string&>().starts_with("corvantis/")) ++n;
  }
  return n;
}

}  // namespace app
