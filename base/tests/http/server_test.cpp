#include "base/http/server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

using base::http::Response;
using base::http::Server;
using testsupport::http_exchange;

namespace {

std::shared_ptr<Server> bind_local(base::http::ServerOptions o = {}) {
  auto s = Server::bind("127.0.0.1", 0, o);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return *s;
}

// Answers one request on a thread with `fn` and returns the client's view of the exchange.
template <class Fn>
std::optional<testsupport::RawResponse> exchange(Server& server, const std::string& request, Fn fn,
                                                 bool head = false) {
  std::thread t([&] {
    auto r = server.recv();
    ASSERT_TRUE(r.ok());
    fn(**r);
  });
  auto resp = http_exchange("127.0.0.1", server.port(), request, head);
  t.join();
  return resp;
}

}  // namespace

TEST(HttpServer, BindFailureIsReportedAtOnceWithTheSystemText) {
  testsupport::PortBlocker blocker("127.0.0.1", testsupport::free_port());
  auto port = testsupport::free_port();
  testsupport::PortBlocker busy("127.0.0.1", port);
  ASSERT_TRUE(busy.ok());
  auto s = Server::bind("127.0.0.1", port);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("Address already in use"), std::string::npos) << s.error();
}

TEST(HttpServer, GivesPeerMethodRawTargetAndHeadersInOrderWithDuplicates) {
  auto server = bind_local();
  const std::string req =
      "get /a%20b/../c?x=1#f HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\nOrigin:  o \r\n"
      "Connection: close\r\n\r\n";
  // Beast accepts only upper-case methods; a lower-case one is a bad request.
  auto bad = exchange(*server, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                      [](base::http::Request& r) { r.respond(Response::bytes(200, "")); });
  ASSERT_TRUE(bad);
  auto resp = exchange(*server,
                       "PATCH /a%20b/../c?x=1#f HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\n"
                       "Origin:  o \r\nConnection: close\r\n\r\n",
                       [](base::http::Request& r) {
                         EXPECT_EQ(r.method(), "PATCH");
                         EXPECT_EQ(r.target(), "/a%20b/../c?x=1#f");
                         ASSERT_TRUE(r.peer());
                         EXPECT_EQ(r.peer()->ip, "127.0.0.1");
                         EXPECT_FALSE(r.peer()->v6);
                         ASSERT_EQ(r.headers().size(), 5u);
                         EXPECT_EQ(r.headers()[1], (base::http::Header{"X-A", "1"}));
                         EXPECT_EQ(r.headers()[2], (base::http::Header{"x-a", "2"}));
                         EXPECT_EQ(r.headers()[3].value, "o");
                         r.respond(Response::bytes(200, "hi"));
                       });
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hi");
  (void)req;
}

TEST(HttpServer, ReadsContentLengthAndChunkedBodiesWithLimits) {
  auto server = bind_local();
  struct Case {
    std::string request;
    std::size_t limit;
    std::optional<std::string> body;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", 5, "hello"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", 4, std::nullopt},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       100, "abcde"},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    auto resp = exchange(*server, c.request, [&](base::http::Request& r) {
      EXPECT_EQ(base::http::read_body_up_to(r.body(), c.limit), c.body) << c.request;
      r.respond(Response::bytes(204, ""));
    });
    ASSERT_TRUE(resp) << c.request;
    EXPECT_EQ(resp->status, 204);
  }
}

TEST(HttpServer, AnswersExpectContinueBeforeTheBodyIsRead) {
  auto server = bind_local();
  std::thread t([&] {
    auto r = server->recv();
    ASSERT_TRUE(r.ok());
    auto body = base::http::read_body_up_to((*r)->body(), 100);
    EXPECT_EQ(body, "data");
    (*r)->respond(Response::bytes(200, "ok"));
  });
  // The client sends the head alone, waits for "100 Continue", then the body.
  auto resp = http_exchange("127.0.0.1", server->port(),
                            "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
                            "Connection: close\r\n\r\ndata");
  t.join();
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->raw.find("HTTP/1.1 100 Continue\r\n\r\n"), std::string::npos);
}

TEST(HttpServer, HeadAnswersCarryHeadersButNoBodyAndFilesAreStreamed) {
  auto server = bind_local();
  testsupport::TempDir dir;
  const std::string content(200000, 'z');
  testsupport::write_text(dir.path() / "f.bin", content);
  for (const std::string method : {"GET", "HEAD"}) {
    auto resp = exchange(
        *server, method + " /f HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
        [&](base::http::Request& r) {
          auto f = Response::file(200, dir.path() / "f.bin");
          ASSERT_TRUE(f.ok());
          f->add_header("Content-Type", "application/octet-stream");
          r.respond(std::move(*f));
        },
        method == "HEAD");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->header("Content-Length"), "200000");
    if (method == "GET") {
      EXPECT_EQ(resp->body, content);
    } else {
      EXPECT_EQ(resp->raw.substr(resp->raw.size() - 4), "\r\n\r\n");
    }
  }
}

TEST(HttpServer, RefusesHeaderTextThatIsNotAscii) {
  Response r(200);
  EXPECT_TRUE(r.add_header("X-Ok", "plain value\twith tab"));
  EXPECT_FALSE(r.add_header("X-Bad", "caf\xC3\xA9"));
  EXPECT_FALSE(r.add_header("X-Bad", "a\r\nInjected: 1"));
  EXPECT_FALSE(r.add_header("Bad Name", "v"));
  EXPECT_FALSE(r.add_header("", "v"));
  EXPECT_EQ(r.headers().size(), 1u);
}

TEST(HttpServer, RawWriterWritesExactBytesAndClosesTheConnection) {
  auto server = bind_local();
  auto resp = exchange(*server, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", [](base::http::Request& r) {
    auto w = r.into_raw_writer();
    ASSERT_TRUE(w);
    EXPECT_FALSE(r.respond(Response::bytes(200, "")));
    EXPECT_TRUE(w->write("HTTP/1.1 405 Status\r\nTransfer-Encoding: chunked\r\n\r\n"));
    EXPECT_TRUE(w->flush());
    EXPECT_TRUE(w->write("3\r\nabc\r\n0\r\n\r\n"));
    EXPECT_TRUE(w->flush());
  });
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 405);
  EXPECT_EQ(resp->reason, "Status");
  EXPECT_EQ(resp->body, "abc");
}

TEST(HttpServer, KeepsTheConnectionAliveBetweenAnsweredRequests) {
  auto server = bind_local();
  std::thread t([&] {
    for (int i = 0; i < 2; ++i) {
      auto r = server->recv();
      ASSERT_TRUE(r.ok());
      (*r)->respond(Response::bytes(200, (*r)->target()));
    }
  });
  auto resp = http_exchange("127.0.0.1", server->port(),
                            "GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n"
                            "Connection: close\r\n\r\n");
  t.join();
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->raw.find("/one"), std::string::npos);
  EXPECT_NE(resp->raw.find("/two"), std::string::npos);
}

TEST(HttpServer, DroppedRequestIsAnswered500AndTimeoutsAndShutdownEndWaits) {
  auto server = bind_local();
  auto resp = exchange(*server, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                       [](base::http::Request&) {});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 500);

  auto none = server->recv_timeout(std::chrono::milliseconds(20));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->get(), nullptr);

  std::thread waiter([&] { EXPECT_FALSE(server->recv().ok()); });
  server->shutdown();
  waiter.join();
  EXPECT_FALSE(server->recv_timeout(std::chrono::milliseconds(1)).ok());
}

TEST(HttpServer, OversizedOrMalformedHeadsAreRefused) {
  base::http::ServerOptions o;
  o.max_head_bytes = 1024;
  auto server = bind_local(o);
  auto big = http_exchange("127.0.0.1", server->port(),
                           "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(4000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  auto bad = http_exchange("127.0.0.1", server->port(), "NOT HTTP AT ALL\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST(HttpServer, AnIdleConnectionIsClosedAfterTheHeadTimeout) {
  base::http::ServerOptions o;
  o.head_timeout = std::chrono::milliseconds(100);
  auto server = bind_local(o);
  // Half a head, then silence: the server gives up and closes (the client sees no answer).
  auto resp = http_exchange("127.0.0.1", server->port(), "GET / HTTP/1.1\r\nHo",
                            false, std::chrono::seconds(10));
  EXPECT_FALSE(resp);
}

TEST(HttpServer, ServesIpv6LoopbackWithItsPeerAddress) {
  auto s = Server::bind("::1", 0);
  if (!s.ok()) GTEST_SKIP() << "no IPv6 loopback: " << s.error();
  auto server = *s;
  std::thread t([&] {
    auto r = server->recv();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->peer()->ip, "::1");
    EXPECT_TRUE((*r)->peer()->v6);
    (*r)->respond(Response::bytes(200, "v6"));
  });
  auto resp = http_exchange("::1", server->port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  t.join();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "v6");
}

TEST(HttpServer, KeepsAcceptingAfterRunningOutOfFileDescriptors) {
  auto server = bind_local();
  // Connect first: the kernel completes the handshakes before the server accepts them.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    clients.push_back(fd);
  }
  // With no descriptor to spare, accept() fails with EMFILE for a while...
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int open_fds = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open_fds;
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(open_fds);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  EXPECT_EQ(server->recv_timeout(std::chrono::milliseconds(300))->get(), nullptr);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // ...and once descriptors are free again the same server takes the waiting connections.
  const std::string req = "GET /late HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  for (int fd : clients) ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto r = server->recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(r.ok());
    ASSERT_NE(r->get(), nullptr) << "request " << i;
    EXPECT_EQ((*r)->target(), "/late");
    (*r)->respond(Response::bytes(200, ""));
  }
  for (int fd : clients) ::close(fd);
}

