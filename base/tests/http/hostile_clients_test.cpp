// Clients that are careless or hostile: bytes that cannot start a request, a flood of idle
// connections, a chunk size no body limit allows, a client that leaves while its request waits.
// Each gets its answer (or its end) at once, never after a time-out, and costs no one else.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"

using namespace std::chrono_literals;
using base::http::Response;
using base::http::Server;
using testsupport::StreamingClient;

namespace {

// Time-outs far beyond what any row may take: an answer that waits for one of them fails.
base::http::ServerOptions patient() {
  base::http::ServerOptions o;
  o.head_timeout = 60s;
  o.body_read_timeout = 60s;
  return o;
}

std::shared_ptr<Server> bind_local(base::http::ServerOptions o) {
  auto s = Server::bind("127.0.0.1", 0, o);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return *s;
}

// A thread answering every request with 200 and its target, until the test ends.
class Answering {
 public:
  explicit Answering(Server& s) : thread_([this, &s] {
      while (!stop_) {
        auto r = s.recv_timeout(20ms);
        if (!r.ok()) return;
        if (*r) (*r)->respond(Response::bytes(200, (*r)->target()));
      }
    }) {}
  ~Answering() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(HostileClients, BytesThatCannotStartARequestAreRefusedAtOnce) {
  auto server = bind_local(patient());
  std::string crlf_flood;
  for (int i = 0; i < 35 * 1024; ++i) crlf_flood += "\r\n";
  const std::string tls_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x8a\x11", 13);
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"TLS ClientHello", tls_hello, 400},
      {"binary zeroes", std::string(64, '\0'), 400},
      {"a control byte in the request line", "GET /a\x01", 400},
      // Empty lines before the request line count against the head limit like the head itself.
      {"CRLF flood", crlf_flood, 431},
  };
  for (const auto& c : cases) {
    StreamingClient client(server->port(), c.bytes);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closed_by_peer(10s)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    auto r = testsupport::parse_response(client.received());
    ASSERT_TRUE(r) << c.name << ": " << client.received();
    EXPECT_EQ(r->status, c.status) << c.name;
  }
}

// An empty line before the request line may arrive cut between its CR and LF (as the end of a
// CRLF flood can): the rest is waited for, not refused.
TEST(HostileClients, AnEmptyLineCutBetweenItsCrAndLfIsWaitedFor) {
  auto server = bind_local(patient());
  Answering answering(*server);
  StreamingClient client(server->port(), "\r\n\r");
  std::this_thread::sleep_for(50ms);  // lets the server read the cut line on its own
  ASSERT_TRUE(client.send("\nGET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto r = client.read_response();
  ASSERT_TRUE(r) << client.received();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/after");
}

TEST(HostileClients, AChunkSizeBeyondTheBodyLimitFailsTheReadAtOnce) {
  auto server = bind_local(patient());
  struct Case {
    const char* name;
    std::string body;
    base::http::WholeBody::Status status;
  } cases[] = {
      {"largest chunk size", "7fffffffffffffff\r\nabc", base::http::WholeBody::Status::too_large},
      {"chunks adding up past the limit", "8\r\n12345678\r\n9\r\n", base::http::WholeBody::Status::too_large},
      {"within the limit", "8\r\n12345678\r\n0\r\n\r\n", base::http::WholeBody::Status::ok},
  };
  for (const auto& c : cases) {
    StreamingClient client(server->port(),
                           "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    auto r = server->recv_timeout(10s);
    ASSERT_TRUE(r.ok() && *r) << c.name;
    const auto start = std::chrono::steady_clock::now();
    const auto body = base::http::read_whole_body((*r)->body(), 16);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    EXPECT_EQ(body.status, c.status) << c.name;
    (*r)->respond(Response::bytes(413, ""));
  }
}

// Idle connections (kept alive, or with no whole head yet) give way to new ones once the
// connection cap is reached, oldest first; connections whose requests are being answered never.
TEST(HostileClients, AFloodOfIdleConnectionsCannotLockOutAWorkingClient) {
  std::mutex mu;
  std::vector<std::string> told;
  auto o = patient();
  o.max_connections = 4;
  o.log = [&](std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    told.emplace_back(line);
  };
  auto server = bind_local(o);
  {
    Answering answering(*server);
    std::vector<std::unique_ptr<StreamingClient>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<StreamingClient>(server->port(), ""));
    idle.push_back(std::make_unique<StreamingClient>(server->port(), "GET / HT"));
    // Each working client is served, then stays as an idle kept-alive connection itself.
    std::vector<std::unique_ptr<StreamingClient>> working;
    for (int i = 0; i < 6; ++i) {
      working.push_back(std::make_unique<StreamingClient>(server->port(), "GET /work HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_TRUE(working.back()->read_until("/work")) << i;
    }
    for (auto& c : idle) EXPECT_TRUE(c->closed_by_peer(5s)) << "an idle connection gave way";
    EXPECT_TRUE(working[0]->closed_by_peer(5s)) << "then the oldest kept-alive one";
    EXPECT_TRUE(working[1]->closed_by_peer(5s)) << "then the next";
    ASSERT_TRUE(working[5]->send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(working[5]->read_until("/again")) << "the newest stays";
  }
  // Connections whose requests are out are never closed for a newcomer: it is refused instead,
  // and the log says so once.
  std::vector<std::unique_ptr<StreamingClient>> busy;
  std::vector<std::unique_ptr<base::http::Request>> held;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<StreamingClient>(server->port(), "GET /busy HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = server->recv_timeout(10s);
    ASSERT_TRUE(r.ok() && *r) << i;
    held.push_back(std::move(*r));
  }
  for (int i = 0; i < 2; ++i) {
    StreamingClient refused(server->port(), "");
    EXPECT_TRUE(refused.closed_by_peer(5s)) << i;
    EXPECT_EQ(refused.received(), "") << i;
  }
  for (auto& r : held) r->respond(Response::bytes(200, "done"));
  for (auto& c : busy) EXPECT_TRUE(c->read_until("done")) << "a busy connection was closed";
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[0].find("4 connections open \xE2\x80\x94 closing idle ones"), std::string::npos) << told[0];
  EXPECT_NE(told[1].find("4 connections open \xE2\x80\x94 closing new ones"), std::string::npos) << told[1];
}

// A request hears its client leave as a completion from the server, not by looking.
TEST(HostileClients, AClientThatLeavesIsHeardAtOnce) {
  auto server = bind_local(patient());
  struct Case {
    const char* name;
    bool answered_first;  // the stream's head was written before the client left
  } cases[] = {{"waiting for its answer", false}, {"while its answer streams", true}};
  for (const auto& c : cases) {
    StreamingClient client(server->port(), "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = server->recv_timeout(10s);
    ASSERT_TRUE(r.ok() && *r) << c.name;
    std::unique_ptr<base::http::StreamWriter> out;
    if (c.answered_first) {
      out = (*r)->start_stream(200, "OK", {}, true);
      ASSERT_TRUE(out && out->write_part("first"));
      ASSERT_TRUE(client.read_until("first")) << c.name;
    }
    std::atomic<bool> heard{false};
    (*r)->on_peer_closed([&heard] { heard = true; });
    EXPECT_FALSE((*r)->peer_closed()) << c.name;
    client.close();
    const auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::eventually([&] { return heard.load(); }, 5s)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - left, 100ms) << c.name;
    EXPECT_TRUE((*r)->peer_closed()) << c.name;
    // Registered after the fact: told at once.
    std::atomic<bool> late{false};
    (*r)->on_peer_closed([&late] { late = true; });
    EXPECT_TRUE(testsupport::eventually([&] { return late.load(); }, 5s)) << c.name;
    out.reset();
    r->reset();
  }
}
