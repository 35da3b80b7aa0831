// A request that arrives while the one before it is still out: its head and body are read ahead
// into the connection's buffer. What the server then makes of them must not depend on when its
// reads happened to fall, nor on the client ending its side once it has sent everything.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/sync/clock.h"
#include "tests/support/eventually.h"

using namespace std::chrono_literals;
using base::http::Response;
using base::http::Server;

namespace {

// A client on one end of a socket pair that the server serves. A socket pair's bytes leave the
// sender's queue only once the other end has read them, so the test knows when the server has
// read what was sent, without sleeping.
class PairClient {
 public:
  explicit PairClient(Server& server) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_TRUE(server.serve_socket(fds[0]).ok());
    fd_ = fds[1];
  }
  ~PairClient() { ::close(fd_); }

  // Sends all of `bytes` and returns once the server has read them.
  bool send_and_wait_read(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return testsupport::eventually([&] {
      int queued = -1;
      return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
    });
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }

  // Everything the server writes until it closes the connection (bounded by 10 s).
  std::string read_to_end() {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

base::http::ServerOptions patient() {
  base::http::ServerOptions o;
  o.head_timeout = 60s;
  o.body_read_timeout = 60s;
  return o;
}

std::unique_ptr<base::http::Request> next(Server& server) {
  auto r = server.recv_timeout(10s);
  if (!r.ok() || !*r) return nullptr;
  return std::move(*r);
}

}  // namespace

// The body "abc" after a head, in each framing.
struct Framed {
  const char* name;
  const char* head_and_body;
};
constexpr Framed kBodies[] = {
    {"Content-Length", "Content-Length: 3\r\n\r\nabc"},
    {"chunked", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
};

// The client sends a request with its body while the request before it is out, then ends its
// side: the body was read with the head, before the end of the stream, so it reads whole, whether
// the end is a half-close (at once: the client waits for its answer, which it gets in full) or a
// client that gave up and left (later). It used to be marked lost by the end of the stream, and
// a client that half-closed was taken for gone. Time is the test's.
TEST(ReadAhead, ABodyReadBeforeTheClientEndedItsSideStaysReadable) {
  for (const Framed& body : kBodies) {
    for (const bool left : {false, true}) {
      SCOPED_TRACE(std::string(body.name) + (left ? ", the client left" : ", the client half-closed"));
      auto clock = std::make_shared<base::FakeClock>();
      auto o = patient();
      o.clock = clock;
      auto server = *Server::bind("127.0.0.1", 0, o);
      PairClient client(*server);
      ASSERT_TRUE(client.send_and_wait_read("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto first = next(*server);
      ASSERT_TRUE(first);
      ASSERT_TRUE(client.send_and_wait_read(std::string("POST /b HTTP/1.1\r\nHost: h\r\n") + body.head_and_body));
      first->respond(Response::bytes(200, "a"));
      auto second = next(*server);
      ASSERT_TRUE(second);
      std::atomic<bool> heard{false};
      if (left) {
        clock->advance(o.half_close_grace + 1s);
        // The wait begins with the stream open, past the grace: the end that follows is heard.
        second->on_peer_closed([&heard] { heard = true; });
      }
      client.end_sending();
      if (left) ASSERT_TRUE(testsupport::eventually([&] { return heard.load(); }));
      EXPECT_EQ(base::http::read_body_up_to(second->body(), 16), "abc");
      if (left) continue;
      EXPECT_FALSE(second->peer_closed());
      EXPECT_TRUE(second->respond(Response::bytes(200, "b")));
      const std::string answers = client.read_to_end();
      EXPECT_NE(answers.find("\r\n\r\nb"), std::string::npos) << answers;
    }
  }
}

// An error answer closes the connection rather than wait for a body it refuses; a body that is
// already in the server's hands costs nothing, so the connection goes on and the next request is
// answered, as when the body arrives after its head was taken. A body read ahead while the
// request before was out used to be counted unread: the connection closed after the error answer
// and the next request was never answered.
TEST(ReadAhead, AnErrorAnswerKeepsTheConnectionWhenTheBodyHasArrived) {
  for (const Framed& body : kBodies) {
    SCOPED_TRACE(body.name);
    auto server = *Server::bind("127.0.0.1", 0, patient());
    PairClient client(*server);
    ASSERT_TRUE(client.send_and_wait_read("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto first = next(*server);
    ASSERT_TRUE(first);
    ASSERT_TRUE(client.send_and_wait_read(std::string("POST /b HTTP/1.1\r\nHost: h\r\n") + body.head_and_body +
                                          "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    first->respond(Response::bytes(200, "a"));
    auto second = next(*server);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->target(), "/b");
    second->respond(Response::bytes(404, "no"));  // the body is left unread
    auto third = next(*server);
    ASSERT_TRUE(third) << "the request after the error answer was not handed out";
    EXPECT_EQ(third->target(), "/c");
    third->respond(Response::bytes(200, "c"));
    const std::string answers = client.read_to_end();
    EXPECT_NE(answers.find("HTTP/1.1 404"), std::string::npos) << answers;
    EXPECT_NE(answers.find("\r\n\r\nc"), std::string::npos) << answers;
  }
}

// A request whose chunked framing breaks on bytes read ahead (the client then ends its side) is
// answered all the same: its body can never be read, the end of the stream is no departure, and
// its answer closes the connection. The end used to be taken for a client that left, so its
// answer was never written after an answer before it that kept the connection open.
TEST(ReadAhead, ARequestWhoseChunkedFramingBreaksIsAnsweredAfterTheEndOfTheStream) {
  for (const std::size_t junk : {2'000u, 18'000u, 24'000u, 40'000u}) {
    SCOPED_TRACE(std::to_string(junk) + " bytes after the chunk size");
    auto clock = std::make_shared<base::FakeClock>();
    auto o = patient();
    o.clock = clock;
    auto server = *Server::bind("127.0.0.1", 0, o);
    PairClient client(*server);
    ASSERT_TRUE(client.send_and_wait_read("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
                                          "GET /n HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\naa" +
                                          std::string(junk, 'r')));
    auto first = next(*server);
    ASSERT_TRUE(first);
    first.reset();  // answered 500 by the server, the connection kept
    auto second = next(*server);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->target(), "/n");
    client.end_sending();
    // A look at the stream on the connection's thread, which has read the end by then.
    second->on_peer_closed([] {});
    EXPECT_FALSE(second->peer_closed()) << "the end of the stream is no departure";
    second.reset();  // answered 500 by the server
    const std::string answers = client.read_to_end();
    const auto at = answers.find("HTTP/1.1 500 ", 1);
    ASSERT_NE(at, std::string::npos) << answers;
    EXPECT_NE(answers.find("Connection: close\r\n", at), std::string::npos) << answers;
  }
}
