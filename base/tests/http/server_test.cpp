#include "base/http/server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/sync/thread_pool.h"
#include "tests/support/app_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/eventually.h"
#include "tests/support/threads.h"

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

// Refuses the next request with 413 without reading its body.
void refuse_next(Server& server) {
  auto r = server.recv_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(r.ok() && *r);
  (*r)->respond(Response::bytes(413, "too large"));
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

// A program the process starts (a web engine's helper, an opener) must not inherit the server's
// sockets: a helper that outlives the process would keep the port, and the next start could not
// bind it.
TEST(HttpServer, NoSocketOfTheServerSurvivesAnExec) {
  auto server = bind_local();
  std::thread client([&] {
    http_exchange("127.0.0.1", server->port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  });
  auto r = server->recv();
  ASSERT_TRUE(r.ok());
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) != server->port()) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(sockets, 2);  // the listening socket and the accepted connection
  (*r)->respond(Response::bytes(200, ""));
  client.join();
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

// Bodies of every size around the one that travels with its head, pipelined on one kept-alive
// connection, whole at once or in two pieces with the second sent once the request is out: each
// request gets exactly its own body, and the next request starts right after it.
TEST(HttpServer, BodiesArriveWholeWhetherTheyCameWithTheirHeadOrLater) {
  auto server = bind_local();
  const auto body_of = [](std::size_t n, char c) {
    std::string b(n, c);
    for (std::size_t i = 0; i < n; i += 997) b[i] = static_cast<char>('a' + i % 26);
    return b;
  };
  const auto request = [](const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  for (const bool split : {false, true}) {
    std::vector<std::string> bodies;
    std::string wire;
    for (const std::size_t n : {std::size_t{1}, std::size_t{64 << 10} - 1, std::size_t{64 << 10},
                                std::size_t{64 << 10} + 1, std::size_t{300 << 10}}) {
      bodies.push_back(body_of(n, static_cast<char>('0' + bodies.size())));
      wire += request("/" + std::to_string(bodies.size() - 1), bodies.back());
    }
    // Split: the first half of the last body waits until its request is out.
    const std::size_t cut = split ? wire.size() - bodies.back().size() / 2 : wire.size();
    testsupport::StreamingClient client(server->port(), std::string_view(wire).substr(0, cut));
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      auto r = server->recv_timeout(std::chrono::seconds(10));
      ASSERT_TRUE(r.ok() && *r) << i;
      EXPECT_EQ((*r)->target(), "/" + std::to_string(i));
      if (split && i + 1 == bodies.size()) ASSERT_TRUE(client.send(std::string_view(wire).substr(cut)));
      const auto got = base::http::read_body_up_to((*r)->body(), 1 << 20);
      ASSERT_TRUE(got) << i;
      EXPECT_TRUE(*got == bodies[i]) << "request " << i << " (" << bodies[i].size() << " bytes), split " << split;
      (*r)->respond(Response::bytes(200, std::to_string(got->size())));
      auto answer = client.read_response();
      ASSERT_TRUE(answer) << i;
      EXPECT_EQ(answer->body, std::to_string(bodies[i].size()));
    }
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

// A thread that holds its connection after a whole answer takes the client's next request from
// it directly; whatever it cannot take (nothing in time, a bad head, the client gone, a closed
// server) goes back to the I/O threads, which answer, hand out or close as they always do.
TEST(HttpServer, AHeldConnectionGivesTheNextRequestToItsThreadOrGoesBackToTheServer) {
  using namespace std::chrono_literals;
  const std::string get1 = "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post2 = "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
  const std::string close3 = "GET /3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;  // sent at once
    std::string later;  // sent once the first answer arrived ("" sends nothing)
    bool shut_after_first = false;
    bool close_server = false;
    std::vector<std::string> taken_here;  // targets next_request() gives, in order
    std::string answer_tail;              // the client's bytes end with this
  } cases[] = {
      {"pipelined, with a body", get1 + post2 + close3, "", false, false, {"/2", "/3"}, "3:"},
      {"sent after the answer", get1, post2 + close3, false, false, {"/2", "/3"}, "3:"},
      {"client gone", get1, "", true, false, {}, "1:"},
      {"bad head", get1, "BAD\r\n\r\n", false, false, {}, "Connection: close\r\n\r\n"},
      {"server closed", get1, "", false, true, {}, "1:"},
  };
  for (const auto& c : cases) {
    auto server = bind_local();
    testsupport::StreamingClient client(server->port(), c.first);
    auto first = server->recv_timeout(5s);
    ASSERT_TRUE(first.ok() && *first) << c.name;
    std::unique_ptr<base::http::Request> req = std::move(*first);
    const auto answer = [](base::http::Request& r) {
      std::string body;
      if (r.method() == "POST") body = *base::http::read_body_up_to(r.body(), 100);
      r.hold_connection();
      r.respond(Response::bytes(200, r.target().substr(1) + ":" + body));
    };
    answer(*req);
    ASSERT_TRUE(client.read_until("1:")) << c.name;
    if (c.shut_after_first) client.shutdown_write();
    if (c.close_server) server->close();
    if (!c.later.empty()) {
      ASSERT_TRUE(client.send(c.later)) << c.name;
    }
    std::vector<std::string> taken;
    // Generous waits for the rows that expect a request; short ones where nothing may come.
    const auto wait = c.taken_here.empty() ? 50ms : 5000ms;
    while (auto next = req->next_request(wait)) {
      req = std::move(next);
      taken.push_back(req->target());
      answer(*req);
    }
    req.reset();
    EXPECT_EQ(taken, c.taken_here) << c.name;
    EXPECT_TRUE(client.closed_by_peer(5s)) << c.name;
    const std::string& got = client.received();
    EXPECT_TRUE(got.ends_with(c.answer_tail)) << c.name << ": " << got;
    if (c.taken_here.size() == 2) {
      EXPECT_NE(got.find("2:hello"), std::string::npos) << c.name;
    }
    if (std::string(c.name) == "bad head") {
      EXPECT_NE(got.find("400 Bad Request"), std::string::npos) << got;
    }
  }
}

// A held connection whose client asks again only after next_request() gave up goes back to the
// server: the request is handed out by recv() as usual.
TEST(HttpServer, ARequestAfterTheHoldEndsIsHandedOutByRecv) {
  using namespace std::chrono_literals;
  auto server = bind_local();
  testsupport::StreamingClient client(server->port(), "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = server->recv_timeout(5s);
  ASSERT_TRUE(first.ok() && *first);
  (*first)->hold_connection();
  (*first)->respond(Response::bytes(200, "one"));
  ASSERT_TRUE(client.read_until("one"));
  EXPECT_EQ((*first)->next_request(10ms), nullptr);
  EXPECT_EQ((*first)->next_request(10ms), nullptr) << "only once";
  first->reset();
  ASSERT_TRUE(client.send("GET /2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto second = server->recv_timeout(5s);
  ASSERT_TRUE(second.ok() && *second);
  EXPECT_EQ((*second)->target(), "/2");
  (*second)->respond(Response::bytes(200, "two"));
  EXPECT_TRUE(client.closed_by_peer(5s));
  EXPECT_TRUE(client.received().ends_with("two"));
}

// Pipelined requests are served on the answering thread up to the turn bound or until the
// handler says stop; what is left goes back to the server.
TEST(HttpServer, FollowUpsStopAtTheirTurnBoundOrWhenTheHandlerSaysSo) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int turns;
    int stop_after;  // the handler answers false after this many
    int served;
  } cases[] = {{"turn bound", 2, 99, 2}, {"handler stops", 99, 1, 1}, {"all three", 99, 99, 3}};
  for (const auto& c : cases) {
    auto server = bind_local();
    testsupport::StreamingClient client(server->port(), "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"
                                                        "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n"
                                                        "GET /3 HTTP/1.1\r\nHost: h\r\n\r\n");
    auto first = server->recv_timeout(5s);
    ASSERT_TRUE(first.ok() && *first) << c.name;
    std::vector<std::string> seen;
    const int served = base::http::serve_follow_ups(
        std::move(*first),
        [&](std::unique_ptr<base::http::Request>& r) {
          seen.push_back(r->target());
          r->respond(Response::bytes(200, r->target()));
          return static_cast<int>(seen.size()) < c.stop_after;
        },
        {200ms, c.turns});  // the pipelined requests are there already
    EXPECT_EQ(served, c.served) << c.name;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.served)) << c.name;
    for (int i = c.served + 1; i <= 3; ++i) {
      auto rest = server->recv_timeout(5s);
      ASSERT_TRUE(rest.ok() && *rest) << c.name;
      EXPECT_EQ((*rest)->target(), "/" + std::to_string(i)) << c.name;
      (*rest)->respond(Response::bytes(200, "x"));
    }
    ASSERT_TRUE(client.read_until("/" + std::to_string(c.served))) << c.name;
  }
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

// The gate sees both ends of each new connection before anything is read: a refused one is closed
// unanswered and never handed out; an admitted one is served as usual; a gate that throws refuses.
TEST(HttpServer, AGateJudgesEachConnectionByItsEndsBeforeReadingIt) {
  struct Gate : base::http::ConnectionGate {
    std::mutex mu;
    std::vector<std::pair<base::http::PeerAddress, base::http::PeerAddress>> seen;
    std::atomic<int> verdict{0};  // 0 refuse, 1 admit, 2 throw
    bool admit(const base::http::PeerAddress& local, const base::http::PeerAddress& peer) override {
      {
        std::lock_guard<std::mutex> g(mu);
        seen.emplace_back(local, peer);
      }
      if (verdict == 2) throw std::runtime_error("gate failed");
      return verdict == 1;
    }
  };
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    auto gate = std::make_shared<Gate>();
    base::http::ServerOptions o;
    o.gate = gate;
    auto s = Server::bind(ip, 0, o);
    if (!s.ok() && ip == "::1") continue;  // no IPv6 loopback here
    ASSERT_TRUE(s.ok()) << s.error();
    auto server = *s;
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    for (int verdict : {0, 2}) {
      gate->verdict = verdict;
      testsupport::StreamingClient refused(server->port(), request, ip);
      ASSERT_TRUE(refused.connected());
      EXPECT_TRUE(refused.closed_by_peer()) << ip << " verdict " << verdict;
      EXPECT_EQ(refused.received(), "") << ip;
    }
    EXPECT_EQ(server->recv_timeout(std::chrono::milliseconds(0)).value(), nullptr) << ip;

    gate->verdict = 1;
    std::optional<base::http::PeerAddress> served_peer;
    std::thread t([&] {
      auto r = server->recv();
      ASSERT_TRUE(r.ok());
      served_peer = (*r)->peer();
      (*r)->respond(Response::bytes(200, "in"));
    });
    const auto resp = http_exchange(ip, server->port(), request);
    t.join();
    ASSERT_TRUE(resp) << ip;
    EXPECT_EQ(resp->body, "in");
    std::lock_guard<std::mutex> g(gate->mu);
    ASSERT_EQ(gate->seen.size(), 3u) << ip;
    const auto& [local, peer] = gate->seen.back();
    EXPECT_EQ(local.ip, ip);
    EXPECT_EQ(local.port, server->port());
    ASSERT_TRUE(served_peer);
    EXPECT_EQ(peer.ip, served_peer->ip);
    EXPECT_EQ(peer.port, served_peer->port);
    EXPECT_EQ(peer.v6, ip == "::1");
  }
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

// A process allowed fewer descriptors than the connection cap: a flood of idle connections used
// them all up before the cap was reached, so no connection ever gave way and every new client
// waited in the backlog. The cap now fits the limit as raised, for all the process's servers
// together, whether the flood comes on one of them or spread over several.
TEST(HttpServer, UnderADescriptorLimitAFloodOfIdleConnectionsLocksNoClientOut) {
  // Descriptors for the flood on this side.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr int kSoft = 256, kHard = 600, kFlood = kHard + 100;
  for (const int servers : {1, 2}) {
    testsupport::AppProcess child(QB_LIMITED_SERVER, {},
                                  {std::to_string(kSoft), std::to_string(kHard), std::to_string(servers)});
    ASSERT_TRUE(child.wait_for_output(" cap ")) << child.output();
    std::smatch m;
    const std::string said = child.output();
    ASSERT_TRUE(std::regex_search(said, m, std::regex("ports ([0-9,]+) cap ([0-9]+)"))) << said;
    std::vector<std::uint16_t> ports;
    for (std::size_t at = 0; at < m[1].length();) {
      const std::size_t end = std::min<std::size_t>(m[1].str().find(',', at), m[1].length());
      ports.push_back(static_cast<std::uint16_t>(std::stoi(m[1].str().substr(at, end - at))));
      at = end + 1;
    }
    ASSERT_EQ(ports.size(), static_cast<std::size_t>(servers));
    const int cap = std::stoi(m[2]);
    EXPECT_GT(cap, kSoft) << "the limit as raised";
    EXPECT_LT(cap, kHard) << "descriptors are left over";
    std::vector<std::unique_ptr<testsupport::StreamingClient>> flood;
    for (int i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<testsupport::StreamingClient>(ports[i % servers], ""));
      ASSERT_TRUE(flood.back()->connected()) << i;
    }
    for (const std::uint16_t port : ports) {
      const auto r = http_exchange("127.0.0.1", port, testsupport::build_request("GET", "/", "h"), false,
                                   std::chrono::seconds(10));
      ASSERT_TRUE(r) << servers << " server(s): no answer on " << port << "\n" << child.output();
      EXPECT_EQ(r->status, 204);
    }
  }
}

TEST(HttpServer, TrailersCountAgainstTheHeadLimitAndABombOnlyFailsItsOwnBody) {
  auto server = bind_local();
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "a:b\r\n";
  struct Case {
    std::string trailers;
    int status;
  } cases[] = {
      {"X-Sum: 1\r\n", 200},
      {"X-Big: " + std::string(70000, 'b') + "\r\n", 400},  // one field over 64 KiB
      {many, 400},                                         // many small ones
  };
  for (const auto& c : cases) {
    auto resp = exchange(*server, head + "3\r\nabc\r\n0\r\n" + c.trailers + "\r\n", [](base::http::Request& r) {
      auto body = base::http::read_body_up_to(r.body(), 1 << 20);
      r.respond(Response::bytes(body ? 200 : 400, body.value_or("")));
    });
    ASSERT_TRUE(resp) << c.trailers.size();
    EXPECT_EQ(resp->status, c.status) << c.trailers.size();
  }
}

TEST(HttpServer, TheHeadLimitIsExactHoweverTheBytesArrive) {
  base::http::ServerOptions o;
  o.max_head_bytes = 1024;
  auto server = bind_local(o);
  const auto head_of = [](std::size_t size) {
    std::string h = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX: ";
    h += std::string(size - h.size() - 4, 'a');
    return h + "\r\n\r\n";
  };
  for (const bool byte_by_byte : {false, true}) {
    for (const auto& [size, status] : {std::pair{1024u, 200}, std::pair{1025u, 431}}) {
      const std::string head = head_of(size);
      ASSERT_EQ(head.size(), size);
      std::thread answer;
      if (status == 200) {
        answer = std::thread([&] {
          auto r = server->recv_timeout(std::chrono::seconds(10));
          if (r.ok() && *r) (*r)->respond(Response::bytes(200, ""));
        });
      }
      testsupport::StreamingClient client(server->port(), byte_by_byte ? "" : head);
      if (byte_by_byte) {
        for (char ch : head) client.send(std::string_view(&ch, 1));
      }
      EXPECT_TRUE(client.closed_by_peer()) << size;
      if (answer.joinable()) answer.join();
      auto resp = testsupport::parse_response(client.received());
      ASSERT_TRUE(resp) << size << " byte by byte: " << byte_by_byte;
      EXPECT_EQ(resp->status, status) << size << " byte by byte: " << byte_by_byte;
    }
  }
}

TEST(HttpServer, AnErrorAnswerDoesNotWaitForAnUnreadBodyAndAGoodOneDrainsASmallOne) {
  auto server = bind_local();
  // A body announced and never sent: the answer comes at once, then the connection ends.
  testsupport::StreamingClient stalled(server->port(),
                                       "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\nsome");
  refuse_next(*server);
  EXPECT_TRUE(stalled.closed_by_peer(std::chrono::seconds(5)));
  EXPECT_NE(stalled.received().find("HTTP/1.1 413 Payload Too Large\r\n"), std::string::npos);
  EXPECT_NE(stalled.received().find("Connection: close\r\n"), std::string::npos);

  // A small unread body before a good answer is read away; the next request follows.
  std::thread answer([&] {
    for (int i = 0; i < 2; ++i) {
      auto r = server->recv_timeout(std::chrono::seconds(10));
      ASSERT_TRUE(r.ok() && *r);
      (*r)->respond(Response::bytes(200, (*r)->target()));
    }
  });
  auto resp = http_exchange("127.0.0.1", server->port(),
                            "POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                            "GET /two HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  answer.join();
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->raw.find("/one"), std::string::npos);
  EXPECT_NE(resp->raw.find("/two"), std::string::npos);
}

// A client that sends its whole body before it looks for an answer (as a client uploading a file
// does) still finds the refusal: the connection is not reset under it while it sends.
TEST(HttpServer, AClientThatSendsItsWholeRefusedBodyFirstStillReadsTheRefusal) {
  auto server = bind_local();
  constexpr std::size_t kBody = 32 << 20;
  testsupport::StreamingClient uploader(
      server->port(), "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
  refuse_next(*server);
  const std::string piece(1 << 20, 'b');
  bool sent_all = true;
  for (std::size_t sent = 0; sent < kBody && sent_all; sent += piece.size()) sent_all = uploader.send(piece);
  EXPECT_TRUE(sent_all);
  uploader.read_to_end();
  EXPECT_NE(uploader.received().find("HTTP/1.1 413 Payload Too Large\r\n"), std::string::npos) << uploader.received();
}

TEST(HttpServer, AnsweringNeverWaitsForAClientThatDoesNotRead) {
  auto server = bind_local();
  std::vector<std::unique_ptr<testsupport::StreamingClient>> sluggards;
  for (int i = 0; i < 6; ++i) {
    sluggards.push_back(std::make_unique<testsupport::StreamingClient>(
        server->port(), "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = server->recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(r.ok() && *r);
    // Far more than the socket buffers hold: answering returns although nobody reads.
    auto answer = Response::bytes(200, std::string(32 << 20, 'x'));
    auto returned = std::async(std::launch::async, [&] { (*r)->respond(std::move(answer)); });
    EXPECT_EQ(returned.wait_for(std::chrono::seconds(20)), std::future_status::ready) << i;
  }
  // Meanwhile another client is served as usual.
  auto resp = exchange(*server, "GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                       [](base::http::Request& r) { r.respond(Response::bytes(200, "small")); });
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "small");
}

TEST(HttpServer, StreamedAnswersAreChunkedForHttp11AndBareForHttp10) {
  auto server = bind_local();
  const base::http::HeaderList headers = {
      {"Content-Type", "text/event-stream"}, {"X-Bad", "a\x01" "b"}, {"Bad Name", "x"}, {"Connection", "close"}};
  struct Case {
    std::string version;
    bool has_body;
    std::string expected;
  } cases[] = {
      {"1.1", true,
       "HTTP/1.1 405 Status\r\nContent-Type: text/event-stream\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"1.0", true,
       "HTTP/1.1 405 Status\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\nabcde"},
      {"1.1", false,
       "HTTP/1.1 405 Status\r\nContent-Type: text/event-stream\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::thread answer([&] {
      auto r = server->recv_timeout(std::chrono::seconds(10));
      ASSERT_TRUE(r.ok() && *r);
      auto w = (*r)->start_stream(405, "Status", headers, c.has_body);
      ASSERT_TRUE(w);
      EXPECT_FALSE((*r)->respond(Response::bytes(200, "")));
      if (c.has_body) {
        EXPECT_TRUE(w->write_part("abc"));
        EXPECT_TRUE(w->write_part(""));
        EXPECT_TRUE(w->write_part("de"));
      }
      EXPECT_TRUE(w->finish());
    });
    testsupport::StreamingClient client(server->port(), "GET / HTTP/" + c.version + "\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(client.closed_by_peer());
    answer.join();
    EXPECT_EQ(client.received(), c.expected) << c.version;
  }
}

// Parts and answers are written by the request's thread while the socket takes them and by the
// I/O thread for what it does not: with far more than the socket buffers hold, every byte must
// still arrive once, in order, with its framing, and the connection go on afterwards.
TEST(HttpServer, LargeAnswersAndPartsArriveWholeAndInOrderWhenTheSocketFills) {
  auto server = bind_local();
  // Parts of many sizes (the framing splits anywhere), each filled with its own byte.
  std::vector<std::string> parts;
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    const std::size_t size = (i % 7 == 0) ? 1 : static_cast<std::size_t>(i) * 37 * 1024 % (1 << 20) + 5;
    parts.emplace_back(size, static_cast<char>('a' + i % 26));
    expected += parts.back();
  }
  std::thread answer([&] {
    auto r = server->recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(r.ok() && *r);
    auto w = (*r)->start_stream(200, "OK", {}, true);
    ASSERT_TRUE(w);
    for (const auto& p : parts) ASSERT_TRUE(w->write_part(p));
    EXPECT_TRUE(w->finish());
  });
  testsupport::StreamingClient client(server->port(), "GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(client.closed_by_peer(std::chrono::seconds(60)));
  answer.join();
  const std::string& got = client.received();
  std::size_t at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  at += 4;
  std::string body;
  std::size_t chunks = 0;
  for (;;) {
    const std::size_t eol = got.find("\r\n", at);
    ASSERT_NE(eol, std::string::npos) << "after " << chunks << " chunks";
    const std::size_t size = std::stoul(got.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    if (size == 0) break;
    ASSERT_LE(at + size + 2, got.size());
    EXPECT_EQ(size, parts[chunks].size()) << "chunk " << chunks;
    body.append(got, at, size);
    ASSERT_EQ(got.substr(at + size, 2), "\r\n") << "chunk " << chunks;
    at += size + 2;
    ++chunks;
  }
  EXPECT_EQ(chunks, parts.size());
  EXPECT_TRUE(body == expected) << "the parts' bytes differ";

  // A kept-alive connection: an answer larger than the buffers, then the next request on it.
  const std::string big(24 << 20, 'q');
  std::thread second([&] {
    for (const std::string& body : {big, std::string("next")}) {
      auto r = server->recv_timeout(std::chrono::seconds(10));
      ASSERT_TRUE(r.ok() && *r);
      (*r)->respond(Response::bytes(200, body));
    }
  });
  testsupport::StreamingClient keep(server->port(), "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(keep.read_until("\r\n\r\n" + std::string(1, 'q')));
  const std::string tail = "Content-Length: 4\r\n";
  ASSERT_TRUE(keep.send("GET /2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(keep.closed_by_peer(std::chrono::seconds(60)));
  second.join();
  const std::string& k = keep.received();
  const std::size_t first_body = k.find("\r\n\r\n") + 4;
  ASSERT_GE(k.size(), first_body + big.size());
  EXPECT_TRUE(k.compare(first_body, big.size(), big) == 0) << "the large answer's bytes differ";
  const std::string rest = k.substr(first_body + big.size());
  EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << rest.substr(0, 80);
  EXPECT_NE(rest.find(tail), std::string::npos);
  EXPECT_EQ(rest.substr(rest.size() - 4), "next");
}

TEST(HttpServer, ShutdownUnderTrafficEndsEveryConnectionAndLeavesNoThreadBehind) {
  const std::size_t before = testsupport::thread_count();
  {
    base::ThreadPool::Options po;
    po.stack_bytes = 256 * 1024;
    auto pool = std::make_shared<base::ThreadPool>(po);
    auto server = bind_local();
    std::atomic<bool> stop{false};
    // The server's caller: every request on a thread of its own, like the app's.
    std::thread taker([&] {
      while (!stop) {
        auto r = server->recv_timeout(std::chrono::milliseconds(20));
        if (!r.ok()) return;
        if (!*r) continue;
        auto req = std::make_shared<std::unique_ptr<base::http::Request>>(std::move(*r));
        pool->submit([req] {
          auto& q = **req;
          if (q.target() == "/upload") {
            (void)base::http::read_body_up_to(q.body(), 1 << 30);  // never completes: stalled
            q.respond(Response::bytes(400, ""));
          } else if (q.target() == "/stream") {
            auto w = q.start_stream(200, "OK", {}, true);
            while (w && w->write_part(std::string(1 << 20, 's'))) {
            }
          } else {
            q.respond(Response::bytes(200, std::string(q.target() == "/big" ? 32 << 20 : 10, 'x')));
          }
        });
      }
    });
    std::vector<std::unique_ptr<testsupport::StreamingClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<testsupport::StreamingClient>(
          server->port(), "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 999999\r\n\r\nab"));
      clients.push_back(std::make_unique<testsupport::StreamingClient>(server->port(), "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
      clients.push_back(std::make_unique<testsupport::StreamingClient>(server->port(), "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    std::thread busy([&] {
      while (!stop) (void)http_exchange("127.0.0.1", server->port(), "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", false,
                                        std::chrono::milliseconds(500));
    });
    ASSERT_TRUE(testsupport::eventually([&] { return pool->threads() >= 9; }));
    server->shutdown();
    EXPECT_TRUE(pool->shutdown(std::chrono::seconds(10))) << "every task ended once its connection did";
    stop = true;
    taker.join();
    busy.join();
  }
  EXPECT_EQ(testsupport::thread_count(), before);
}

// A request let go of while shutdown() runs (its answer can no longer be handed to an I/O
// thread) must not leave its connection behind in the server's books: the I/O threads close
// every connection they know of on their way out.
TEST(HttpServer, RequestsDroppedDuringShutdownLeaveNothingDangling) {
  // Freed memory is scribbled on, so that a connection used after it was freed crashes a plain
  // build too (a sanitizer build names it).
  mallopt(M_PERTURB, 0xA5);
  for (int round = 0; round < 20; ++round) {
    auto server = bind_local();
    std::vector<std::unique_ptr<testsupport::StreamingClient>> clients;
    std::vector<std::unique_ptr<base::http::Request>> held;
    for (int i = 0; i < 48; ++i) {
      clients.push_back(std::make_unique<testsupport::StreamingClient>(server->port(), "GET /h HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    while (held.size() < clients.size()) {
      auto r = server->recv_timeout(std::chrono::seconds(10));
      ASSERT_TRUE(r.ok() && *r) << "round " << round << ": " << held.size() << " requests arrived";
      held.push_back(std::move(*r));
    }
    std::atomic<bool> go{false};
    std::thread dropper([&] {
      while (!go) std::this_thread::yield();
      for (auto& r : held) r.reset();
    });
    go = true;
    server->shutdown();
    dropper.join();
  }
  mallopt(M_PERTURB, 0);
}
