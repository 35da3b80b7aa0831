// Clients that are careless or hostile: bytes that cannot start a request, a flood of idle
// connections, a chunk size no body limit allows, a client that leaves while its request waits.
// Each gets its answer (or its end) at once, never after a time-out, and costs no one else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/sync/clock.h"
#include "base/sync/thread_pool.h"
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
  EXPECT_NE(told[0].find("4 connections open \xE2\x80\x94 closing the stalled ones"), std::string::npos) << told[0];
  EXPECT_NE(told[1].find("4 connections open \xE2\x80\x94 closing new ones"), std::string::npos) << told[1];
}

// At the cap the connection that has gone longest without progress (bytes from its client) gives
// way, whatever it waits for: a body read away after its answer, a body its handler has not asked
// for yet, a body its handler reads, the next request on a kept-alive connection. A trickle of
// bytes moves a connection to the back. One whose handler is writing an answer never gives way.
TEST(HostileClients, AtTheCapTheConnectionLongestWithoutProgressGivesWay) {
  auto o = patient();
  o.max_connections = 5;
  o.io_threads = 1;  // one list of connections, so the order is exact
  auto server = bind_local(o);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // what the handlers saw, in order
  std::atomic<bool> more{false};
  const auto note = [&](std::string e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  };
  const auto seen = [&](const std::string& e) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 10s, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  };
  std::vector<std::thread> handlers;
  std::thread taker([&] {
    for (;;) {
      auto r = server->recv();
      if (!r.ok()) return;
      std::shared_ptr<base::http::Request> req(std::move(*r));
      handlers.emplace_back([req, &note, &more] {
        const std::string target = req->target();
        if (target == "/drain") {
          req->respond(Response::bytes(204, ""));  // the body is read away afterwards
        } else if (target == "/hold") {
          note("hold: taken");
          if (testsupport::eventually([&] { return req->peer_closed(); })) note("hold: gone");
        } else if (target == "/read") {
          char c;
          for (;;) {
            const auto n = req->body().read(&c, 1);
            if (!n) return note("read: failed");
            note("read: " + std::string(1, c));
          }
        } else if (target == "/stream") {
          auto out = req->start_stream(200, "OK", {}, true);
          out->write_part("first part");
          testsupport::eventually([&] { return more.load(); });
          out->write_part("second part");
          out->finish();
        } else {
          req->respond(Response::bytes(200, target));
        }
      });
    }
  });
  const auto post = [](const char* target) {
    return std::string("POST ") + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n";
  };
  StreamingClient draining(server->port(), post("/drain") + "x");
  ASSERT_TRUE(draining.read_until("204 No Content"));
  StreamingClient holding(server->port(), post("/hold"));
  ASSERT_TRUE(seen("hold: taken"));
  StreamingClient reading(server->port(), post("/read"));
  StreamingClient streaming(server->port(), "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(streaming.read_until("first part"));
  ASSERT_TRUE(reading.send("a"));
  ASSERT_TRUE(seen("read: a"));  // its progress is the newest now
  StreamingClient kept(server->port(), "GET /kept HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(kept.read_until("/kept"));  // five open: the cap

  // Each newcomer is served, stays open kept alive, and the longest without progress gives way.
  std::vector<std::unique_ptr<StreamingClient>> fresh;
  const auto newcomer = [&] {
    const std::string target = "/fresh" + std::to_string(fresh.size());
    fresh.push_back(std::make_unique<StreamingClient>(server->port(), "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    return fresh.back()->read_until(target);
  };
  ASSERT_TRUE(newcomer());
  EXPECT_TRUE(draining.closed_by_peer(5s)) << "the body read away after its answer, first";
  ASSERT_TRUE(newcomer());
  EXPECT_TRUE(seen("hold: gone")) << "then the body nobody asked for yet";
  EXPECT_TRUE(holding.closed_by_peer(5s));
  ASSERT_TRUE(newcomer());
  EXPECT_TRUE(seen("read: failed")) << "then the body read slowly";
  ASSERT_TRUE(newcomer());
  EXPECT_TRUE(kept.closed_by_peer(5s)) << "then the kept-alive connection";
  ASSERT_TRUE(newcomer());
  EXPECT_TRUE(fresh[0]->closed_by_peer(5s)) << "then the oldest newcomer";
  // The answer being written was never in line.
  more = true;
  EXPECT_TRUE(streaming.read_until("second part"));
  EXPECT_TRUE(streaming.closed_by_peer(5s));
  EXPECT_EQ(streaming.received().find("0\r\n\r\n"), streaming.received().size() - 5) << streaming.received();
  server->shutdown();
  taker.join();
  for (auto& t : handlers) t.join();
}

namespace {

// A fake clock that can stop the threads that ask it the time: while a hold is on (and its
// condition, if any, is true), a thread that is not exempt waits in now() until the hold is let
// go. A server's second I/O thread held there runs nothing posted to it meanwhile, as a thread
// the system has not scheduled for a while.
class HoldingClock : public base::Clock {
 public:
  base::MonoTime now() const override {
    std::unique_lock<std::mutex> g(mu_);
    if (hold_ && !exempt_.contains(std::this_thread::get_id()) && (!when_ || when_())) {
      ++held_;
      cv_.notify_all();
      cv_.wait(g, [&] { return !hold_; });
      --held_;
    }
    return fake_.now();
  }
  base::WallTime wall() const override { return fake_.wall(); }
  void sleep_for(std::chrono::nanoseconds d) override { fake_.sleep_for(d); }
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d) override {
    fake_.wait_for(cv, lock, d);
  }
  void advance(std::chrono::nanoseconds d) { fake_.advance(d); }
  void exempt(std::thread::id id) {
    std::lock_guard<std::mutex> g(mu_);
    exempt_.insert(id);
  }
  void hold(std::function<bool()> when = {}) {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = true;
    when_ = std::move(when);
  }
  // Until a thread waits in the hold.
  bool wait_held() {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, 10s, [&] { return held_ > 0; });
  }
  void let_go() {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = false;
    when_ = {};
    cv_.notify_all();
  }

 private:
  base::FakeClock fake_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::set<std::thread::id> exempt_;
  bool hold_ = false;
  std::function<bool()> when_;
  mutable int held_ = 0;
};

// A server with two I/O threads (connections go to them in turn, the first to the accepting
// thread) on a HoldingClock that exempts the accepting thread, the test's and the handlers'. It
// answers each request with its target; GET /stream starts a streamed answer on that connection,
// whose parts go out on step(). Its handlers run on a pool and end with the server.
class TwoThreadServer {
 public:
  explicit TwoThreadServer(std::size_t cap) : clock_(std::make_shared<HoldingClock>()), pool_(pool_options()) {
    clock_->exempt(std::this_thread::get_id());
    struct Gate : base::http::ConnectionGate {
      std::shared_ptr<HoldingClock> clock;
      std::atomic<int>* accepted;
      bool admit(const base::http::PeerAddress&, const base::http::PeerAddress&) override {
        clock->exempt(std::this_thread::get_id());  // the accepting thread
        ++*accepted;
        return true;
      }
    };
    auto gate = std::make_shared<Gate>();
    gate->clock = clock_;
    gate->accepted = &accepted_;
    auto o = patient();
    o.clock = clock_;
    o.gate = gate;
    o.io_threads = 2;
    o.max_connections = cap;
    server_ = bind_local(o);
    pool_.submit([this] {
      clock_->exempt(std::this_thread::get_id());
      for (;;) {
        auto r = server_->recv();
        if (!r.ok()) return;
        if ((*r)->target() != "/stream") {
          (*r)->respond(Response::bytes(200, (*r)->target()));
          continue;
        }
        std::shared_ptr<base::http::Request> req(std::move(*r));
        pool_.submit([this, req] {
          clock_->exempt(std::this_thread::get_id());
          auto out = req->start_stream(200, "OK", {}, true);
          for (int part = 0;; ++part) {
            std::unique_lock<std::mutex> g(mu_);
            cv_.wait(g, [&] { return steps_ > part || ending_; });
            if (ending_) break;
            g.unlock();
            out->write_part("part" + std::to_string(part) + ";");
          }
          out->finish();
        });
      }
    });
  }
  ~TwoThreadServer() {
    clock_->let_go();
    {
      std::lock_guard<std::mutex> g(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    server_->shutdown();
    pool_.shutdown(10s);
  }

  HoldingClock& clock() { return *clock_; }
  // Until the accepting thread has begun on the n-th connection: it is done with those before.
  bool accepting(int n) {
    return testsupport::eventually([&] { return accepted_.load() >= n; });
  }
  std::uint16_t port() const { return server_->port(); }
  // A kept-alive connection that has had one answer.
  std::unique_ptr<StreamingClient> answered(const std::string& target) {
    auto c = std::make_unique<StreamingClient>(port(), "");
    EXPECT_TRUE(ask(*c, target)) << target;
    return c;
  }
  static bool ask(StreamingClient& c, const std::string& target) {
    if (!c.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
    auto r = c.read_response();
    return r && r->status == 200 && r->body == target;
  }
  // The streamed answer's connection; then step() sends one more of its parts and waits for it.
  std::unique_ptr<StreamingClient> streaming() {
    auto c = std::make_unique<StreamingClient>(port(), "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    stream_ = c.get();
    EXPECT_TRUE(step());
    return c;
  }
  bool step() {
    std::string marker;
    {
      std::lock_guard<std::mutex> g(mu_);
      marker = "part" + std::to_string(steps_++) + ";";
    }
    cv_.notify_all();
    return stream_->read_until(marker);
  }
  // Until the stream's thread has run what was posted to it before. Two parts: the first may go
  // out ahead of a completion that a handler of that thread queues after its write, while it
  // still runs; the second is written after that handler has ended.
  bool settled() { return step() && step(); }
  // A newcomer at the cap (kept open till the end), and whether `victim` gave way for it.
  bool newcomer_closes(StreamingClient& victim) {
    newcomers_.push_back(std::make_unique<StreamingClient>(port(), ""));
    return victim.closed_by_peer(5s);
  }

 private:
  std::shared_ptr<HoldingClock> clock_;
  std::atomic<int> accepted_{0};
  std::shared_ptr<Server> server_;
  StreamingClient* stream_ = nullptr;
  std::vector<std::unique_ptr<StreamingClient>> newcomers_;
  std::mutex mu_;
  std::condition_variable cv_;
  int steps_ = 0;
  bool ending_ = false;
  base::ThreadPool pool_;

  static base::ThreadPool::Options pool_options() {
    base::ThreadPool::Options po;
    po.stack_bytes = 256 * 1024;
    return po;
  }
};

}  // namespace

// A connection kept alive after its answer stands in line from when the answer was handed to
// the system, not from when its thread gets round to it: a client that got its answer earlier,
// on a thread that was slow to come back to it, is still the longer without progress.
TEST(HostileClients, AKeptAliveConnectionStandsInLineFromItsAnswerHoweverLateItsThreadComesToIt) {
  TwoThreadServer s(4);
  auto a = s.answered("/a");                                // first thread, in line from 0 s
  auto stream = s.streaming();                              // second thread, never in line
  s.clock().advance(1s);
  auto c = std::make_unique<StreamingClient>(s.port(), "");  // first thread
  auto b = std::make_unique<StreamingClient>(s.port(), "");  // second thread
  // The second thread stops once b's answer has reached b, before it has put b in line again.
  s.clock().hold([&] { return b->bytes_waiting() > 0; });
  ASSERT_TRUE(b->send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(s.clock().wait_held());
  auto rb = b->read_response();
  ASSERT_TRUE(rb && rb->body == "/b");  // handed at 1 s
  s.clock().advance(1s);
  ASSERT_TRUE(TwoThreadServer::ask(*c, "/c"));  // handed at 2 s
  s.clock().advance(1s);
  s.clock().let_go();
  ASSERT_TRUE(s.settled());  // the second thread has put b in line

  EXPECT_TRUE(s.newcomer_closes(*a)) << "the oldest answer gives way first";
  EXPECT_TRUE(s.newcomer_closes(*b)) << "then b, answered before c";
  EXPECT_TRUE(TwoThreadServer::ask(*c, "/c-again")) << "c stays";
}

// A new connection stands in line from its accept, however late its thread starts on it.
TEST(HostileClients, ANewConnectionStandsInLineFromItsAcceptHoweverLateItsThreadStartsOnIt) {
  TwoThreadServer s(5);
  auto a = s.answered("/a");  // first thread, in line from 0 s
  auto stream = s.streaming();
  s.clock().advance(1s);
  s.clock().hold();  // the second thread stops
  ASSERT_TRUE(s.clock().wait_held());
  auto y = std::make_unique<StreamingClient>(s.port(), "");  // first thread
  auto x = std::make_unique<StreamingClient>(s.port(), "");  // second thread: accepted at 1 s, not started
  auto z = std::make_unique<StreamingClient>(s.port(), "");  // first thread
  ASSERT_TRUE(s.accepting(5));
  s.clock().advance(1s);
  ASSERT_TRUE(TwoThreadServer::ask(*y, "/y"));  // handed at 2 s
  s.clock().advance(1s);
  ASSERT_TRUE(TwoThreadServer::ask(*z, "/z"));  // handed at 3 s
  s.clock().advance(1s);
  s.clock().let_go();
  ASSERT_TRUE(s.settled());  // the second thread has started on x

  EXPECT_TRUE(s.newcomer_closes(*a)) << "the oldest answer gives way first";
  EXPECT_TRUE(s.newcomer_closes(*x)) << "then x, accepted before y was answered";
  EXPECT_TRUE(TwoThreadServer::ask(*y, "/y-again")) << "y stays";
}

// Newcomers that come before a give-way has run on its thread (one the system has not
// scheduled) take the longest stalled connections of all the threads, not that thread's first
// ones twice.
TEST(HostileClients, NewcomersBeforeAThreadRunsItsGiveWayTakeTheLongestStalledOfAllThreads) {
  TwoThreadServer s(6);
  // In turn on the first and second thread; in line from 0, 1, 2, 3 and 4 s.
  auto a = s.answered("/a");
  auto stream = s.streaming();
  s.clock().advance(1s);
  auto c = s.answered("/c");
  s.clock().advance(1s);
  auto b = s.answered("/b");
  s.clock().advance(1s);
  auto e = s.answered("/e");
  s.clock().advance(1s);
  auto d = s.answered("/d");
  ASSERT_TRUE(s.settled());  // the second thread has put b and d in line
  s.clock().advance(1s);
  s.clock().hold();  // the second thread stops
  ASSERT_TRUE(s.clock().wait_held());

  std::vector<std::unique_ptr<StreamingClient>> fresh;
  for (int i = 0; i < 4; ++i) fresh.push_back(std::make_unique<StreamingClient>(s.port(), ""));
  EXPECT_TRUE(a->closed_by_peer(5s));
  EXPECT_TRUE(c->closed_by_peer(5s));
  // The third newcomer asks the stopped thread to let b go; the fourth finds e, not d.
  EXPECT_TRUE(e->closed_by_peer(5s)) << "e, the longest stalled but b";
  s.clock().let_go();
  EXPECT_TRUE(b->closed_by_peer(5s));
  EXPECT_TRUE(TwoThreadServer::ask(*d, "/d-again")) << "d stays";
}

// A client that pipelines requests and reads none of the answers has one answer in flight: the
// requests after it are not taken while the answer waits to leave, so they cost no thread. At
// the cap it may give way once its client has taken no byte of it for the stall time (on the
// server's clock); a newcomer that comes before that is held until it has, then served.
TEST(HostileClients, APipeliningClientThatNeverReadsHasOneAnswerOutAndGivesWayOnceStalled) {
  auto clock = std::make_shared<base::FakeClock>();
  auto o = patient();
  o.clock = clock;
  o.max_connections = 1;
  o.io_threads = 1;
  o.answer_stall = 3s;
  o.write_timeout = std::chrono::hours(1);  // only the cap ends it
  auto server = bind_local(o);
  std::atomic<int> pipelined{0}, out{0};
  std::atomic<bool> gone{false};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<base::http::Request>> answered;
  std::thread handler([&] {
    while (!stop) {
      auto r = server->recv_timeout(20ms);
      if (!r.ok()) return;
      if (!*r) continue;
      if ((*r)->target() != "/p") {
        (*r)->respond(Response::bytes(200, (*r)->target()));
        continue;
      }
      ++pipelined;
      (*r)->respond(Response::bytes(200, std::string(1 << 20, 'p')));
      (*r)->on_peer_closed([&gone] { gone = true; });  // heard when its connection ends
      answered.push_back(std::move(*r));
      ++out;  // the I/O thread has taken the listener, and the answer before it
    }
  });
  // Their answers are more than the system holds for a connection: one that took them all in turn
  // would still be writing, never idle.
  std::string requests;
  for (int i = 0; i < 32; ++i) requests += "GET /p HTTP/1.1\r\nHost: h\r\n\r\n";
  StreamingClient pipelining(server->port(), requests, "127.0.0.1", 4096);
  ASSERT_TRUE(testsupport::eventually([&] { return out.load() == 1; }));
  const std::string fresh = "GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n";
  // Its answer is not stalled yet: the newcomer waits, neither served nor turned away.
  StreamingClient newcomer(server->port(), fresh);
  ASSERT_TRUE(newcomer.connected());
  // Time passes and the client takes nothing: once that has lasted the stall time, its
  // connection gives way.
  EXPECT_TRUE(testsupport::eventually([&] {
    clock->advance(250ms);
    return gone.load();
  }, 10s, 25ms)) << "the stalled connection gave way";
  EXPECT_TRUE(newcomer.read_until("/fresh")) << "the newcomer that waited is served";
  EXPECT_EQ(pipelined.load(), 1) << "requests after the unsent answer were taken";
  stop = true;
  handler.join();
}

namespace {

// Names the user at the other end of a connection by the address it comes from: 127.0.0.2 is
// another local user (uid 65534), any other the server's own (uid 0).
class UsersBySource final : public base::http::ConnectionGate {
 public:
  bool admit(const base::http::PeerAddress&, const base::http::PeerAddress&) override {
    ++accepted;
    return true;
  }
  std::optional<unsigned> peer_user(const base::http::PeerAddress&, const base::http::PeerAddress& peer) override {
    return peer.bytes[3] == 2 ? 65534u : 0u;
  }
  std::atomic<int> accepted{0};
};

}  // namespace

// At the cap a newcomer takes the place of a connection of the peer that holds the most. Another
// local user's flood whose connections are all at work (streamed answers their clients keep
// reading, or answers not yet taken) gives way to the owner's newcomers, the connection that has
// moved no byte longest first, while the flood's own newcomer finds no place: refused, or held
// without holding up the owner's. Time is the test's, and no answer stalls in it.
TEST(HostileClients, AtTheCapAnotherUsersBusyFloodGivesWayToTheOwnerAndCrowdsOutOnlyItself) {
  for (const bool reading : {true, false}) {
    const char* name = reading ? "streams their clients read" : "answers not yet taken";
    auto clock = std::make_shared<base::FakeClock>();
    auto gate = std::make_shared<UsersBySource>();
    auto o = patient();
    o.clock = clock;
    o.gate = gate;
    o.max_connections = 4;
    o.io_threads = 1;
    o.answer_stall = std::chrono::hours(1);
    auto server = bind_local(o);
    std::mutex mu;
    std::condition_variable cv;
    int streaming = 0;
    bool ending = false;
    base::ThreadPool::Options po;
    po.stack_bytes = 256 * 1024;
    base::ThreadPool handlers(po);
    std::thread taker([&] {
      for (;;) {
        auto r = server->recv();
        if (!r.ok()) return;
        std::shared_ptr<base::http::Request> req(std::move(*r));
        handlers.submit([&, req] {
          if (req->target() == "/big") {
            req->respond(Response::bytes(200, std::string(1 << 20, 'b')));
          } else if (req->target() != "/stream") {
            req->respond(Response::bytes(200, req->target()));
          } else {
            auto out = req->into_raw_writer();
            out->write("HTTP/1.1 200 OK\r\n\r\npart;");
            out->flush();  // written: its last byte moved now
            std::unique_lock<std::mutex> g(mu);
            ++streaming;
            cv.notify_all();
            cv.wait(g, [&] { return ending; });
          }
        });
      }
    });
    std::vector<std::unique_ptr<StreamingClient>> flood;
    for (int i = 0; i < 4; ++i) {
      if (reading) {
        flood.push_back(std::make_unique<StreamingClient>(server->port(), "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n",
                                                          "127.0.0.1", 0, "127.0.0.2"));
        ASSERT_TRUE(flood.back()->read_until("part;")) << name;
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return streaming == i + 1; })) << name;
      } else {
        flood.push_back(std::make_unique<StreamingClient>(
            server->port(), "GET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /big HTTP/1.1\r\nHost: h\r\n\r\n", "127.0.0.1",
            4096, "127.0.0.2"));
        ASSERT_TRUE(testsupport::eventually([&] { return flood.back()->bytes_waiting() > 0; })) << name;
      }
      clock->advance(1s);
    }
    // The flood's own newcomer: judged before the owner's, which comes after it.
    StreamingClient theirs(server->port(), "GET /theirs HTTP/1.1\r\nHost: h\r\n\r\n", "127.0.0.1", 0, "127.0.0.2");
    ASSERT_TRUE(testsupport::eventually([&] { return gate->accepted.load() == 5; })) << name;
    std::vector<std::unique_ptr<StreamingClient>> owners;  // kept open, and kept alive
    for (int i = 0; i < 2; ++i) {
      const std::string target = "/owner" + std::to_string(i);
      owners.push_back(std::make_unique<StreamingClient>(server->port(), "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
      EXPECT_TRUE(owners.back()->read_until(target, 5s)) << name << ": the owner's newcomer " << i << " is served";
      // Which of the unread answers moved last is the system's business; the streams' is known.
      if (reading) EXPECT_TRUE(flood[i]->closed_by_peer(5s)) << name << ": the flood's connection " << i;
    }
    EXPECT_EQ(theirs.bytes_waiting(), 0u) << name << ": the flood's newcomer got no place";
    {
      std::lock_guard<std::mutex> g(mu);
      ending = true;
    }
    cv.notify_all();
    server->shutdown();
    taker.join();
    handlers.shutdown(10s);
  }
}

// Pipelined requests are answered in order, each taken only once the answer before it has left
// for the client: a client that reads slowly has read all but what its socket holds of one answer
// before the next request reaches a handler.
TEST(HostileClients, PipelinedRequestsAreTakenOnceTheAnswerBeforeHasLeft) {
  auto server = bind_local(patient());
  constexpr std::size_t kAnswer = 1 << 20;
  constexpr std::size_t kSocketHolds = 64 * 1024;  // far above a 4 KiB receive buffer
  std::atomic<std::size_t> read{0};
  std::vector<std::size_t> read_when_taken;
  std::thread handler([&] {
    for (int i = 0; i < 3; ++i) {
      auto r = server->recv_timeout(10s);
      if (!r.ok() || !*r) return;
      read_when_taken.push_back(read.load());
      (*r)->respond(Response::bytes(200, std::string(kAnswer, static_cast<char>('a' + i))));
    }
  });
  std::string requests;
  for (int i = 0; i < 3; ++i) requests += "GET /p HTTP/1.1\r\nHost: h\r\n\r\n";
  StreamingClient client(server->port(), requests, "127.0.0.1", 4096);
  for (int i = 0; i < 3; ++i) {
    auto answer = client.read_response(false, 20s, [&](std::string_view piece) { read += piece.size(); });
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200) << i;
  }
  handler.join();
  EXPECT_EQ(read.load(), 3 * kAnswer);
  ASSERT_EQ(read_when_taken.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(read_when_taken[i] + kSocketHolds, i * kAnswer) << "request " << i;
}

// A body that arrives slower than the floor (here 1 KiB in 10 s of waiting for it) ends with 408
// while its request waits for it, and ends the connection when it was being read away after the
// answer; a body that keeps the pace is read whole, however long it takes. Time is the test's.
TEST(HostileClients, ABodySlowerThanTheFloorEndsWith408) {
  auto clock = std::make_shared<base::FakeClock>();
  auto o = patient();
  o.body_floor_bytes = 1024;
  o.body_floor_window = 10s;
  o.clock = clock;
  auto server = bind_local(o);
  const auto post = [](const char* target, std::size_t length) {
    return std::string("POST ") + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  // Moves time on, a second at a time, until `done`.
  const auto advance_until = [&](const std::function<bool()>& done) {
    return testsupport::eventually([&] {
      clock->advance(1s);
      return done();
    }, 10s, 5ms);
  };
  {
    // Its handler waits for the body: one byte, then nothing.
    StreamingClient client(server->port(), post("/slow", 4096) + "x");
    auto r = server->recv_timeout(10s);
    ASSERT_TRUE(r.ok() && *r);
    auto read = std::async(std::launch::async, [&] { return base::http::read_whole_body((*r)->body(), 1 << 20); });
    ASSERT_TRUE(advance_until([&] { return read.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(read.get().status, base::http::WholeBody::Status::unreadable);
    EXPECT_TRUE(client.closed_by_peer(5s));
    EXPECT_EQ(client.received(), "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    (*r)->respond(Response::bytes(400, ""));  // the 408 was the answer: this one goes nowhere
  }
  {
    // Answered at once; its body is read away afterwards, one byte, then nothing.
    StreamingClient client(server->port(), post("/answered", 4096) + "x");
    auto r = server->recv_timeout(10s);
    ASSERT_TRUE(r.ok() && *r);
    (*r)->respond(Response::bytes(200, "ok"));
    ASSERT_TRUE(client.read_until("ok"));
    ASSERT_TRUE(advance_until([&] { return client.closed_by_peer(10ms); }));
    EXPECT_EQ(client.received().find("408"), std::string::npos) << client.received();
  }
  {
    // 1 KiB every 5 s: every window of 10 s sees the floor.
    constexpr int kSteps = 6;
    StreamingClient client(server->port(), post("/paced", kSteps * 1024));
    auto r = server->recv_timeout(10s);
    ASSERT_TRUE(r.ok() && *r);
    std::atomic<std::size_t> got{0};
    auto read = std::async(std::launch::async, [&] {
      std::string body;
      char buf[1024];  // less than what is left: each read returns what has come
      for (;;) {
        const auto n = (*r)->body().read(buf, sizeof buf);
        if (!n || *n == 0) return n ? body : std::string("failed");
        body.append(buf, *n);
        got = body.size();
      }
    });
    for (int i = 0; i < kSteps; ++i) {
      ASSERT_TRUE(client.send(std::string(1024, static_cast<char>('a' + i))));
      ASSERT_TRUE(testsupport::eventually([&] { return got.load() == (i + 1) * 1024u; })) << i;
      clock->advance(5s);
    }
    EXPECT_EQ(read.get().size(), kSteps * 1024u);
    (*r)->respond(Response::bytes(200, "whole"));
    EXPECT_TRUE(client.read_until("whole"));
  }
}

// A request hears its client leave as a completion from the server, not by looking: at once
// when the client resets the connection or closes it. One that half-closed with its request and
// closes afterwards is heard as soon as its answer reaches it (it resets the connection then).
TEST(HostileClients, AClientThatLeavesIsHeardAtOnce) {
  auto o = patient();
  o.half_close_grace = std::chrono::microseconds(0);  // the rows leave within microseconds
  auto server = bind_local(o);
  enum class Leave { reset, close, half_close_then_close };
  struct Case {
    const char* name;
    bool answered_first;  // the stream's head was written before the client left
    Leave leave;
  } cases[] = {{"reset while waiting for its answer", false, Leave::reset},
               {"closed while waiting for its answer", false, Leave::close},
               {"closed while its answer streams", true, Leave::close},
               {"half-closed with its request, closed, heard when its answer begins", false,
                Leave::half_close_then_close}};
  for (const auto& c : cases) {
    const std::string request = "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n";
    StreamingClient client(server->port(), c.leave == Leave::half_close_then_close ? "" : request);
    if (c.leave == Leave::half_close_then_close) client.send_and_shut(request);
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
    c.leave == Leave::reset ? client.reset() : client.close();
    auto left = std::chrono::steady_clock::now();
    if (c.leave == Leave::half_close_then_close) {
      out = (*r)->start_stream(200, "OK", {}, true);
      left = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(testsupport::eventually([&] { return heard.load(); }, 5s)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - left, 100ms) << c.name;
    EXPECT_TRUE((*r)->peer_closed()) << c.name;
    // Registered after the fact: told at once.
    std::atomic<bool> late{false};
    (*r)->on_peer_closed([&late] { late = true; });
    EXPECT_TRUE(testsupport::eventually([&late] { return late.load(); }, 5s)) << c.name;
    out.reset();
    r->reset();
  }
}

// A client that sends its request and then shuts its sending side (nc -N, shutdown(SHUT_WR)) has
// sent all it will: every request it sent is answered in full, whole or streamed, and then the
// connection ends. Until then its request never counts as gone.
TEST(HostileClients, AHalfClosedRequestIsAnsweredInFullThenTheConnectionEnds) {
  auto server = bind_local(patient());
  const std::string get = "GET /one HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    bool streamed;
    std::vector<std::string> answers;  // the bodies, in order
  } cases[] = {
      {"streamed answer", get, true, {"/one"}},
      {"whole answer", get, false, {"/one"}},
      {"with a body", "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", false, {"/b:abc"}},
      {"two pipelined", get + "GET /two HTTP/1.1\r\nHost: h\r\n\r\n", false, {"/one", "/two"}},
  };
  for (const auto& c : cases) {
    StreamingClient client(server->port(), "");
    ASSERT_TRUE(client.send_and_shut(c.sent));
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      auto r = server->recv_timeout(10s);
      ASSERT_TRUE(r.ok() && *r) << c.name;
      auto& req = **r;
      std::atomic<bool> heard{false};
      req.on_peer_closed([&heard] { heard = true; });
      std::string body;
      if (req.method() == "POST") body = ":" + base::http::read_body_up_to(req.body(), 100).value_or("unread");
      if (c.streamed) {
        auto out = req.start_stream(200, "OK", {}, true);
        ASSERT_TRUE(out) << c.name;
        EXPECT_TRUE(out->write_part(req.target())) << c.name;
        EXPECT_TRUE(out->finish()) << c.name;
        // Everything is written, and the client still counts as listening.
        EXPECT_FALSE(heard) << c.name << " " << i;
        EXPECT_FALSE(req.peer_closed()) << c.name << " " << i;
      } else {
        EXPECT_TRUE(req.respond(Response::bytes(200, req.target() + body))) << c.name;
      }
    }
    EXPECT_TRUE(client.closed_by_peer(5s)) << c.name;
    const std::string& got = client.received();
    auto first = testsupport::parse_response(got);
    ASSERT_TRUE(first) << c.name << ": " << got;
    EXPECT_EQ(first->body, c.answers.front()) << c.name;
    // Every answer, in order, each with its status line.
    std::size_t at = 0;
    for (const auto& want : c.answers) {
      at = got.find("HTTP/1.1 200 OK\r\n", at);
      ASSERT_NE(at, std::string::npos) << c.name << ": " << got;
      at = got.find(want, at);
      ASSERT_NE(at, std::string::npos) << c.name << ": " << got;
    }
    EXPECT_EQ(got.find("HTTP/1.1", at), std::string::npos) << c.name << ": nothing more";
  }
}

// Holds the server's one I/O thread while told to (the gate is asked on that thread, before a
// new connection is read): whatever its connections receive meanwhile is read late.
class HoldingGate final : public base::http::ConnectionGate {
 public:
  bool admit(const base::http::PeerAddress&, const base::http::PeerAddress&) override {
    std::unique_lock<std::mutex> g(mu_);
    if (!hold_) return true;
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(g, 10s, [&] { return !hold_; });
    return true;
  }
  // Returns once the I/O thread is held (true), by a new connection to `port`.
  bool hold(std::uint16_t port) {
    {
      std::lock_guard<std::mutex> g(mu_);
      hold_ = true;
      held_ = false;
    }
    holder_ = std::make_unique<StreamingClient>(port, "");
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, 10s, [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, held_ = false;
  std::unique_ptr<StreamingClient> holder_;
};

// The end of the client's stream within the grace of its request's last byte (on the server's
// clock) is a half-close, whatever the answer has come to: not begun, its head and a part
// streamed, or read by a thread that got to it only once the grace was long over. The answer
// goes out whole and the client never counts as gone. An end after the grace, once the server
// has seen the stream still open after it (here: the wait for the client's leaving begins
// then), is a client that left: it is heard, and a request dropped for it writes nothing to the
// connection (no 500 to a client that may still read).
TEST(HostileClients, AnEndWithinTheGraceIsAHalfCloseInEveryPhaseALaterOneADeparture) {
  auto clock = std::make_shared<base::FakeClock>();
  auto gate = std::make_shared<HoldingGate>();
  auto o = patient();
  o.clock = clock;
  o.half_close_grace = std::chrono::microseconds(10'000);
  o.io_threads = 1;  // the gate holds the thread that reads the client
  o.gate = gate;
  auto server = bind_local(o);
  using us = std::chrono::microseconds;
  struct Case {
    const char* name;
    bool head_first;  // the answer's head and a first part went out before the end
    us end_after;     // from the request's last byte to the end of the stream
    bool read_late;   // the server reads the end only 30 ms later
    bool half_close;
    bool pipelined = false;  // the end comes with a next request, sent then
  } cases[] = {
      {"at once, before the answer", false, us(0), false, true},
      {"3 ms after, before the answer", false, us(3'000), false, true},
      {"3 ms after, its head streamed", true, us(3'000), false, true},
      {"8 ms after, its head streamed", true, us(8'000), false, true},
      {"at the grace's end, its head streamed", true, us(10'000), false, true},
      {"3 ms after, before the answer, read late", false, us(3'000), true, true},
      {"3 ms after, its head streamed, read late", true, us(3'000), true, true},
      {"after the grace, before the answer", false, us(10'001), false, false},
      {"after the grace, its head streamed", true, us(10'001), false, false},
      // The grace runs from the client's last byte: a request it pipelines later is its last.
      {"after the grace with a next request, before the answer", false, us(10'001), false, true, true},
      {"after the grace with a next request, its head streamed", true, us(10'001), false, true, true},
      {"after the grace with a next request, read late", false, us(10'001), true, true, true},
  };
  for (const auto& c : cases) {
    StreamingClient client(server->port(), "GET /soon HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = server->recv_timeout(10s);
    ASSERT_TRUE(r.ok() && *r) << c.name;
    std::unique_ptr<base::http::StreamWriter> out;
    if (c.head_first) {
      out = (*r)->start_stream(200, "OK", {}, true);
      ASSERT_TRUE(out && out->write_part("first ")) << c.name;
      ASSERT_TRUE(client.read_until("first ")) << c.name;
    }
    clock->advance(c.end_after);
    std::atomic<bool> heard{false};
    (*r)->on_peer_closed([&heard] { heard = true; });
    if (c.read_late) ASSERT_TRUE(gate->hold(server->port())) << c.name;
    if (c.pipelined) {
      ASSERT_TRUE(client.send_and_shut("GET /next HTTP/1.1\r\nHost: h\r\n\r\n")) << c.name;
    } else {
      client.shutdown_write();
    }
    if (c.read_late) {
      ASSERT_TRUE(client.end_acknowledged()) << c.name;
      clock->advance(30ms);
      gate->release();
    }
    if (!c.half_close) {
      EXPECT_TRUE(testsupport::eventually([&] { return heard.load(); }, 5s)) << c.name << ": the client left";
      out.reset();
      r->reset();
      EXPECT_TRUE(client.closed_by_peer(5s)) << c.name;
      if (!c.head_first) EXPECT_EQ(client.received(), "") << c.name;
      continue;
    }
    // A streamed answer ends its connection; a whole one keeps it for the next request.
    const bool next_answered = c.pipelined && !c.head_first;
    if (next_answered) {
      EXPECT_TRUE((*r)->respond(Response::bytes(200, "answer"))) << c.name;
    } else {
      if (!out) out = (*r)->start_stream(200, "OK", {}, true);
      ASSERT_TRUE(out) << c.name;
      EXPECT_TRUE(out->write_part("answer")) << c.name;
      EXPECT_TRUE(out->finish()) << c.name;
    }
    EXPECT_FALSE(heard) << c.name << ": a half-close is no departure";
    EXPECT_FALSE((*r)->peer_closed()) << c.name;
    out.reset();
    r->reset();
    if (next_answered) {
      auto next = server->recv_timeout(10s);
      ASSERT_TRUE(next.ok() && *next) << c.name << ": the next request";
      EXPECT_EQ((*next)->target(), "/next") << c.name;
      (*next)->respond(Response::bytes(200, "next"));
    }
    EXPECT_TRUE(client.closed_by_peer(5s)) << c.name;
    auto got = client.read_response();
    ASSERT_TRUE(got) << c.name << ": " << client.received();
    EXPECT_EQ(got->body, c.head_first ? "first answer" : "answer") << c.name;
    if (next_answered) {
      auto second = client.read_response();
      ASSERT_TRUE(second) << c.name << ": " << client.received();
      EXPECT_EQ(second->body, "next") << c.name;
    }
    EXPECT_EQ(client.received(), "") << c.name << ": nothing after the answers";
  }
}
