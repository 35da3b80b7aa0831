// A flood of busy connections for the tests of the connection cap, run as another local user
// (through setpriv): `connections` connections to 127.0.0.1:<port>, each with a 2 KiB receive
// buffer, pipelining `<method> <path>` 64 at a time and reading every answer as it comes, the
// next 64 once those are answered; a connection the server ends is opened again at once. None of
// them is ever idle or stalled. Says "flooding <n>" on standard output once <n> are open, and
// runs until it is killed.
//   reading_flood <port> <connections> <method> <path>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kBatch = 64;
constexpr int kReceiveBuffer = 2048;

struct Flooder {
  int fd = -1;
  int unanswered = 0;
  std::string tail;  // the end of what was read, where a status line may be cut
};

int open_one(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The next batch; false when the connection is gone.
bool send_batch(Flooder& f, const std::string& batch) {
  std::size_t sent = 0;
  while (sent < batch.size()) {
    const ssize_t n = ::send(f.fd, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd p{f.fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  f.unanswered += kBatch;
  return true;
}

// Reads what came; false when the connection ended.
bool read_on(Flooder& f) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(f.fd, buf, sizeof buf, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    f.tail.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at = 0; (at = f.tail.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) --f.unanswered;
    f.tail.erase(0, f.tail.size() > 8 ? f.tail.size() - 8 : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += std::string(argv[3]) + " " + argv[4] + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<Flooder> flood(static_cast<std::size_t>(count));
  const auto reopen = [&](Flooder& f) {
    if (f.fd >= 0) ::close(f.fd);
    f = Flooder{};
    f.fd = open_one(port);
    if (f.fd >= 0 && !send_batch(f, batch)) f.fd = (::close(f.fd), -1);
  };
  for (auto& f : flood) reopen(f);
  std::printf("flooding %d\n", count);
  std::fflush(stdout);
  std::vector<pollfd> polled(flood.size());
  for (;;) {
    for (std::size_t i = 0; i < flood.size(); ++i) polled[i] = {flood[i].fd, POLLIN, 0};
    if (::poll(polled.data(), polled.size(), 100) < 0) continue;
    for (std::size_t i = 0; i < flood.size(); ++i) {
      Flooder& f = flood[i];
      if (f.fd < 0) {
        reopen(f);
        continue;
      }
      if (polled[i].revents == 0) continue;
      if (!read_on(f) || (f.unanswered <= 0 && !send_batch(f, batch))) reopen(f);
    }
  }
}
