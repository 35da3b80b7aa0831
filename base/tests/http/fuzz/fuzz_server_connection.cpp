// libFuzzer target: arbitrary bytes as the input of one connection to the embedded HTTP server,
// in process (a socket pair handed to the server). Whatever comes back must be well-formed HTTP
// (a sequence of complete responses, framed as they say), and the connection must end: a hang
// or a crash is a finding.
//
// The server runs with the app's own limits (64 KiB heads, 2 I/O threads). The first byte of an
// input picks how the program answers each request (bit 0: read the body or not; bits 1-3: a
// plain answer, a streamed one, 204, none, a file, hand-written bytes; bit 4: follow-up requests
// taken by the answering thread; bit 5: the connection is accepted from a TCP socket rather than
// handed over as a socket pair); the rest is the connection's input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/http/server.h"

namespace {

namespace bhttp = boost::beast::http;
using base::http::Response;

std::mutex g_mu;
std::uint8_t g_mode = 0;
std::deque<bool> g_heads;  // per answer the program gave: was it to a HEAD request

// A file to answer with, made once.
const std::string& answer_file() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/qb-fuzz-http-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    const std::string bytes(3000, 'f');
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
    return std::string(tmpl);
  }();
  return path;
}

void note_answer(bool head) {
  std::lock_guard<std::mutex> g(g_mu);
  g_heads.push_back(head);
}

void answer(base::http::Request& r, std::uint8_t mode) {
  if (mode & 1) (void)base::http::read_body_up_to(r.body(), 64 * 1024);
  const bool head = r.method() == "HEAD";
  switch ((mode >> 1) & 7) {
    case 0: {
      Response resp = Response::bytes(200, std::string(r.target().size() % 300, 'b'));
      resp.add_header("Content-Type", "text/plain");
      note_answer(head);
      (void)r.respond(std::move(resp));
      break;
    }
    case 1: {
      note_answer(head);
      auto w = r.start_stream(200, "OK", {{"X-Stream", "1"}}, !head);
      if (w) {
        (void)w->write_part("part one");
        (void)w->write_part(std::string(r.target().size() % 70, 'p'));
        (void)w->finish();
      }
      break;
    }
    case 2:
      note_answer(head);
      r.respond(Response::bytes(204, ""));
      break;
    case 4: {
      auto f = Response::file(200, answer_file());
      if (!f) std::abort();
      note_answer(head);
      r.respond(std::move(*f));
      break;
    }
    case 5: {
      note_answer(head);
      auto w = r.into_raw_writer();
      if (w) {
        (void)w->write("HTTP/1.1 204 No Content\r\n");
        (void)w->flush();
        (void)w->write("Connection: close\r\n\r\n");
        (void)w->flush();
      }
      break;
    }
    default:
      note_answer(head);
      break;  // dropped: the server answers 500
  }
}

// The server and its answering thread, for the life of the fuzzing process; closing the server
// at exit ends the thread, which is then joined.
struct Served {
  std::shared_ptr<base::http::Server> srv;
  std::thread answering;
  ~Served() {
    srv->close();
    if (answering.joinable()) answering.join();
  }
};

std::shared_ptr<base::http::Server> server() {
  static Served s = [] {
    base::http::ServerOptions o;  // the app's limits, shorter time-outs
    o.head_timeout = std::chrono::milliseconds(2000);
    o.body_read_timeout = std::chrono::milliseconds(2000);
    o.write_timeout = std::chrono::milliseconds(2000);
    auto bound = base::http::Server::bind("127.0.0.1", 0, o);
    if (!bound) std::abort();
    auto srv = *bound;
    std::thread answering([srv] {
      for (;;) {
        auto r = srv->recv();
        if (!r.ok()) return;
        std::uint8_t mode;
        {
          std::lock_guard<std::mutex> g(g_mu);
          mode = g_mode;
        }
        // Mode bit 4: the thread holds the connection and takes the next requests from it.
        auto req = std::move(*r);
        for (;;) {
          if (mode & 16) req->hold_connection();
          answer(*req, mode);
          if (!(mode & 16)) break;
          auto next = req->next_request(std::chrono::milliseconds(5));
          if (!next) break;
          req = std::move(next);
        }
      }
    });
    return Served{srv, std::move(answering)};
  }();
  return s.srv;
}

[[noreturn]] void finding(const char* what, const std::string& out) {
  std::fprintf(stderr, "finding: %s\n--- output (%zu bytes) ---\n%.*s\n", what, out.size(),
               static_cast<int>(std::min<std::size_t>(out.size(), 4000)), out.data());
  std::abort();
}

// Every byte must belong to a complete response; answers to HEAD requests carry no body.
void check_output(const std::string& out, std::deque<bool> heads) {
  std::size_t at = 0;
  while (at < out.size()) {
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    p.body_limit(boost::none);
    p.header_limit(1 << 20);
    bool head_answer = false;
    // Which answer this is: 1xx interim ones and the server's own 400/431 are not in the list.
    const bool interim = out.compare(at, 10, "HTTP/1.1 1") == 0;
    const bool server_refusal = out.compare(at, 13, "HTTP/1.1 400 ") == 0 || out.compare(at, 13, "HTTP/1.1 431 ") == 0;
    if (!interim && !server_refusal && !heads.empty()) {
      head_answer = heads.front();
      heads.pop_front();
    }
    if (head_answer) p.skip(true);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (!p.is_done()) {
      if (at + used >= out.size()) {
        // The connection ended: only a response without length may end with it.
        p.put_eof(ec);
        if (ec) finding("a response is cut short", out);
        break;
      }
      const std::size_t n = p.put(boost::asio::buffer(out.data() + at + used, out.size() - at - used), ec);
      used += n;
      if (ec == bhttp::error::need_more) {
        ec = {};
        continue;
      }
      if (ec) finding(("a response does not parse: " + ec.message()).c_str(), out);
      if (n == 0 && !p.is_done()) finding("the response parser made no progress", out);
    }
    if (used == 0) finding("empty response", out);
    at += used;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto srv = server();
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_mode = data[0];
    g_heads.clear();
  }
  int fds[2] = {-1, -1};
  if (data[0] & 32) {
    // Through the listening socket: accepted like any client. Millions of runs use up the
    // loopback's ports for a while (TIME_WAIT): a run that cannot connect goes through a socket
    // pair instead.
    fds[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fds[1] < 0) std::abort();
    if (::connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fds[1]);
      fds[1] = -1;
    }
  }
  if (fds[1] < 0) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    if (!srv->serve_socket(fds[0]).ok()) std::abort();
  }
  const char* in = reinterpret_cast<const char*>(data + 1);
  std::size_t left = size - 1;
  std::string out;
  char buf[65536];
  // Write the input while reading what comes back, then end our side and read to the end.
  bool sent_all = left == 0;
  if (sent_all) ::shutdown(fds[1], SHUT_WR);
  for (;;) {
    pollfd p{fds[1], static_cast<short>(POLLIN | (sent_all ? 0 : POLLOUT)), 0};
    const int rc = ::poll(&p, 1, 10'000);
    if (rc == 0) finding("the connection did not end within 10 s", out);
    if (rc < 0) continue;
    if ((p.revents & POLLOUT) && !sent_all) {
      const ssize_t n = ::send(fds[1], in, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        in += n;
        left -= static_cast<std::size_t>(n);
      }
      if (n < 0 && errno != EAGAIN) left = 0;  // the server closed: the rest is not wanted
      if (left == 0) {
        sent_all = true;
        ::shutdown(fds[1], SHUT_WR);
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fds[1]);
  std::deque<bool> heads;
  {
    std::lock_guard<std::mutex> g(g_mu);
    heads = g_heads;
  }
  check_output(out, heads);
  return 0;
}
