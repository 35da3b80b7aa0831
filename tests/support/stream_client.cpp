/*
 * Connects in the constructor and then works one blocking socket: bytes read while waiting for a
 * marker or for the end of the stream gather in one buffer that is never cut, so later searches
 * cover everything received. fd_ is -1 when there is no connection, and the methods test it before
 * using the socket.
 */
#include "tests/support/stream_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

StreamingClient::StreamingClient(std::uint16_t port, std::string_view request, const std::string& ip) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (fd_ < 0 || ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close();
    return;
  }
  // Small pieces sent one after another go out at once this way, rather than waiting for an
  // acknowledgement.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  send(request);
}

StreamingClient::~StreamingClient() { close(); }

void StreamingClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // -1 makes a second close, such as the destructor's after an explicit one, do nothing.
  fd_ = -1;
}

bool StreamingClient::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

bool StreamingClient::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Searched before any read, so a marker that came in earlier returns true even with a timeout of
  // 0.
  while (received_.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return received_.find(marker) != std::string::npos;
    received_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool StreamingClient::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An error such as a reset counts as the end too, like an orderly close; fd_ stays open until
    // close() releases it.
    if (n <= 0) return true;
    received_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void StreamingClient::read_to_end(std::chrono::milliseconds timeout) { (void)closed_by_peer(timeout); }

void StreamingClient::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

}  // namespace testsupport
