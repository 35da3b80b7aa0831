// libFuzzer target: arbitrary bytes as the input of one connection to the embedded HTTP server,
// in process (a socket pair handed to the server, or a TCP connection it accepts). Whatever comes
// back must be well-formed HTTP (a sequence of complete responses, framed as they say), and the
// connection must end: a hang or a crash is a finding. An input that names cut points is sent
// twice: whole, and in pieces with each piece read by the server before the next is written; the
// two answers must be the same bytes (Date values aside, and three things that depend on when
// bytes arrive: see agree()). A difference is a finding unless a run lasted as long as the
// server's time-outs, which may then have fired in one run only: that is said on stderr and let
// pass.
//
// The server runs with the app's own limits (64 KiB heads, 2 I/O threads). An input is:
//   byte 0: how the program answers each request (bit 0: read the body or not; bits 1-3: a plain
//           answer, a streamed one, 204, none, a file, hand-written bytes; bit 4: follow-up
//           requests taken by the answering thread; bit 5: the connection is accepted from a TCP
//           socket rather than handed over as a socket pair);
//   byte 1: the number of cut points (its low 3 bits), then 3 bytes per cut point (little
//           endian, taken modulo the length of the connection's input + 1);
//   the rest: the connection's input, of which the first 80 KiB are sent.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/server.h"

namespace {

namespace bhttp = boost::beast::http;
using base::http::Response;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxInput = 80 * 1024;
constexpr std::size_t kMaxCuts = 7;
// Every time-out of the server below; a run shorter than this saw none of them fire.
constexpr auto kServerTimeout = std::chrono::milliseconds(2000);
// Longer than anything the server may take without a time-out firing: beyond it, a hang.
constexpr int kHangMs = 10'000;

// What the program knew of a request it answered.
struct Noted {
  bool head = false;             // a HEAD request: its answer has no body
  bool continue_unread = false;  // it asked for "100 Continue" and its body was left unread
};

std::mutex g_mu;
std::uint8_t g_mode = 0;
std::deque<Noted> g_notes;          // per answer the program gave
int g_answering = 0;                // requests the answering thread holds
std::condition_variable g_answered; // g_answering went down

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

void note_answer(const Noted& noted) {
  std::lock_guard<std::mutex> g(g_mu);
  g_notes.push_back(noted);
}

bool asks_continue(const base::http::Request& r) {
  for (const auto& h : r.headers()) {
    std::string_view v = h.value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (boost::beast::iequals(h.name, "Expect") && boost::beast::iequals(v, "100-continue")) return true;
  }
  return false;
}

void answer(base::http::Request& r, std::uint8_t mode) {
  const bool read = mode & 1;
  if (read) (void)base::http::read_body_up_to(r.body(), 64 * 1024);
  const Noted noted{r.method() == "HEAD", !read && asks_continue(r)};
  const bool head = noted.head;
  switch ((mode >> 1) & 7) {
    case 0: {
      Response resp = Response::bytes(200, std::string(r.target().size() % 300, 'b'));
      resp.add_header("Content-Type", "text/plain");
      note_answer(noted);
      (void)r.respond(std::move(resp));
      break;
    }
    case 1: {
      note_answer(noted);
      auto w = r.start_stream(200, "OK", {{"X-Stream", "1"}}, !head);
      if (w) {
        (void)w->write_part("part one");
        (void)w->write_part(std::string(r.target().size() % 70, 'p'));
        (void)w->finish();
      }
      break;
    }
    case 2:
      note_answer(noted);
      r.respond(Response::bytes(204, ""));
      break;
    case 4: {
      auto f = Response::file(200, answer_file());
      if (!f) std::abort();
      note_answer(noted);
      r.respond(std::move(*f));
      break;
    }
    case 5: {
      note_answer(noted);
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
      note_answer(noted);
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
    o.head_timeout = kServerTimeout;
    o.body_read_timeout = kServerTimeout;
    o.write_timeout = kServerTimeout;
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
          ++g_answering;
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
        req.reset();
        {
          std::lock_guard<std::mutex> g(g_mu);
          --g_answering;
        }
        g_answered.notify_all();
      }
    });
    return Served{srv, std::move(answering)};
  }();
  return s.srv;
}

// Says `text` on stderr and, when QB_FUZZ_FINDINGS names a file, adds it there too: with -fork,
// the log of a run that found something is not kept, its input only.
void report(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  if (const char* file = std::getenv("QB_FUZZ_FINDINGS")) {
    if (std::FILE* f = std::fopen(file, "a")) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
  }
}

std::string shown(const std::string& out) { return out.substr(0, std::min<std::size_t>(out.size(), 4000)); }

[[noreturn]] void finding(const char* what, const std::string& out) {
  report(std::string("finding: ") + what + "\n--- output (" + std::to_string(out.size()) + " bytes) ---\n" + shown(out) +
         "\n");
  std::abort();
}

// One response as it came, with what the program knew of its request (nothing noted for interim
// answers and the server's own refusals).
struct Answer {
  std::string bytes;
  Noted noted;
};

// Every byte must belong to a complete response; answers to HEAD requests carry no body.
// Returns the responses, each whole.
std::vector<Answer> check_output(const std::string& out, std::deque<Noted> notes) {
  std::vector<Answer> answers;
  std::size_t at = 0;
  while (at < out.size()) {
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    p.body_limit(boost::none);
    p.header_limit(1 << 20);
    Noted noted;
    // Which answer this is: 1xx interim ones and the server's own 400/431 are not in the list.
    const bool interim = out.compare(at, 10, "HTTP/1.1 1") == 0;
    const bool server_refusal = out.compare(at, 13, "HTTP/1.1 400 ") == 0 || out.compare(at, 13, "HTTP/1.1 431 ") == 0;
    if (!interim && !server_refusal && !notes.empty()) {
      noted = notes.front();
      notes.pop_front();
    }
    if (noted.head) p.skip(true);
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
    answers.push_back({out.substr(at, used), noted});
    at += used;
  }
  return answers;
}

// The answers with each Date header's value blanked: the only bytes that may differ between runs.
std::string without_dates(const std::string& out) {
  std::string s = out;
  static constexpr std::string_view kDate = "\r\nDate: ";
  for (std::size_t at = s.find(kDate); at != std::string::npos; at = s.find(kDate, at + 1)) {
    const std::size_t from = at + kDate.size();
    const std::size_t end = s.find("\r\n", from);
    if (end == std::string::npos) break;
    s.replace(from, end - from, "-");
  }
  return s;
}

constexpr std::string_view kClose = "\r\nConnection: close";

// An answer with its Date blanked and without a "Connection: close" in its head.
std::string without_close(const std::string& answer) {
  std::string s = answer;
  const std::size_t head_end = s.find("\r\n\r\n");
  const std::size_t at = s.find(kClose);
  if (at != std::string::npos && head_end != std::string::npos && at < head_end) s.erase(at, kClose.size());
  return without_dates(s);
}

bool says_close(const std::string& answer) {
  const std::size_t at = answer.find(kClose);
  return at != std::string::npos && at < answer.find("\r\n\r\n");
}

// Whether two runs' answers agree. Dates aside, they must be the same bytes, but for three things
// that depend on when bytes arrive rather than on how the bytes before them were cut:
//  - the last answer may say "Connection: close" in one run only: the server says it when the
//    client's end of the stream is in by the time the answer is made;
//  - an answer to a request whose body nobody read ends the connection unless that body is all in
//    by then: a run may end there, with "Connection: close", where the other goes on. That holds
//    for an error answer (400 and up), and for any final answer to a request that asked for
//    "100 Continue" and was not given it (its client may still hold the body back);
//  - a "100 Continue" right before the last answer may be in one run only: a body read that
//    begins before the client's end of the stream is heard says it, one that begins after fails
//    at once.
bool agree(std::vector<Answer> a, std::vector<Answer> b) {
  for (auto* run : {&a, &b}) {
    if (run->size() >= 2 && (*run)[run->size() - 2].bytes.starts_with("HTTP/1.1 100 ")) run->erase(run->end() - 2);
  }
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (without_dates(a[i].bytes) == without_dates(b[i].bytes)) continue;
    if (i + 1 != n || without_close(a[i].bytes) != without_close(b[i].bytes)) return false;
  }
  if (a.size() == b.size()) return true;
  if (n == 0) return false;  // one run was answered, the other not at all
  const Answer& ended = a.size() < b.size() ? a.back() : b.back();
  if (!says_close(ended.bytes)) return false;
  if (ended.noted.continue_unread) return true;
  return ended.bytes.compare(0, 10, "HTTP/1.1 4") == 0 || ended.bytes.compare(0, 10, "HTTP/1.1 5") == 0;
}

// One connection's whole exchange.
struct Run {
  std::string out;
  std::deque<Noted> notes;
  Clock::duration took{};
};

class Exchange {
 public:
  explicit Exchange(int fd) : fd_(fd) {}

  // Writes `bytes`; with `wait_read`, returns only once the server has read all of them (or
  // closed), so that the next piece cannot arrive in the same read. Answers are read meanwhile.
  void send(std::string_view bytes, bool wait_read) {
    while (!bytes.empty() && !closed_) {
      pump(POLLOUT);
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        closed_ = true;  // the server closed: the rest is not wanted
      }
    }
    if (!wait_read) return;
    // A socket pair's bytes leave our send queue only once the server has read them; over TCP
    // they leave it once acknowledged, which on loopback is at arrival: the pieces then arrive
    // apart but may be read together.
    const auto start = Clock::now();
    for (int spins = 0; !closed_; ++spins) {
      int queued = 0;
      if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued == 0) return;
      if (Clock::now() - start > std::chrono::milliseconds(kHangMs)) {
        finding("the server neither read a piece nor closed within 10 s", out_);
      }
      if (spins < 64) {
        std::this_thread::yield();
        read_some(0);
      } else {
        read_some(1);
      }
    }
  }

  // Ends our side and reads until the server closes.
  std::string finish() {
    ::shutdown(fd_, SHUT_WR);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, kHangMs);
      if (rc == 0) finding("the connection did not end within 10 s", out_);
      if (rc < 0) continue;
      if (!read_once()) break;
    }
    return std::move(out_);
  }

 private:
  // Waits until the socket is writable (`events` POLLOUT) or readable, reading what came.
  void pump(short events) {
    for (;;) {
      pollfd p{fd_, static_cast<short>(POLLIN | events), 0};
      const int rc = ::poll(&p, 1, kHangMs);
      if (rc == 0) finding("the server took nothing and said nothing for 10 s", out_);
      if (rc < 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_once();
      if ((p.revents & POLLOUT) || closed_ || (p.revents & (POLLHUP | POLLERR))) return;
    }
  }
  void read_some(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) > 0) read_once();
  }
  // False at the end of the connection.
  bool read_once() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    closed_ = true;
    return false;
  }

  int fd_;
  bool closed_ = false;
  std::string out_;
};

// A client socket to the server: accepted from its listening socket (`tcp`), or one end of a
// socket pair whose other end the server serves.
int connect_to(base::http::Server& srv, bool tcp) {
  if (tcp) {
    // Millions of runs use up the loopback's ports for a while (TIME_WAIT): a run that cannot
    // connect goes through a socket pair instead.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
  }
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  if (!srv.serve_socket(fds[0]).ok()) std::abort();
  return fds[1];
}

// Sends `input` cut at `cuts` (ascending, inside it; none: in one write) and collects the answers.
Run run(base::http::Server& srv, std::uint8_t mode, std::string_view input, const std::vector<std::size_t>& cuts) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_mode = mode;
    g_notes.clear();
  }
  const auto start = Clock::now();
  const int fd = connect_to(srv, (mode & 32) != 0);
  Exchange ex(fd);
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    ex.send(input.substr(from, cut - from), true);
    from = cut;
  }
  ex.send(input.substr(from), false);
  Run r;
  r.out = ex.finish();
  ::close(fd);
  // The answering thread may still hold a request of this connection (a stream to a client
  // that left): its answer is noted before the next run begins.
  std::unique_lock<std::mutex> g(g_mu);
  if (!g_answered.wait_for(g, std::chrono::milliseconds(kHangMs), [] { return g_answering == 0; })) {
    finding("a request was never let go", r.out);
  }
  r.took = Clock::now() - start;
  r.notes = g_notes;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto srv = server();
  const std::uint8_t mode = data[0];
  const std::size_t n_cuts = std::min<std::size_t>(data[1] & kMaxCuts, (size - 2) / 3);
  const std::uint8_t* cut_bytes = data + 2;
  const std::size_t header = 2 + 3 * n_cuts;
  const std::string_view input(reinterpret_cast<const char*>(data + header),
                               std::min(size - header, kMaxInput));
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < n_cuts; ++i) {
    const std::size_t v = cut_bytes[3 * i] | (cut_bytes[3 * i + 1] << 8) | (cut_bytes[3 * i + 2] << 16);
    const std::size_t at = v % (input.size() + 1);
    if (at > 0 && at < input.size()) cuts.push_back(at);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  const Run whole = run(*srv, mode, input, {});
  const auto whole_answers = check_output(whole.out, whole.notes);
  if (cuts.empty()) return 0;
  const Run pieces = run(*srv, mode, input, cuts);
  if (agree(whole_answers, check_output(pieces.out, pieces.notes))) return 0;
  if (std::max(whole.took, pieces.took) >= kServerTimeout) {
    // A time-out may have fired in one run only: not a difference of the bytes' reading.
    std::fprintf(stderr, "note: whole and cut runs differ after a run of %lld ms (time-outs %lld ms): let pass\n",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::max(whole.took, pieces.took)).count()),
                 static_cast<long long>(kServerTimeout.count()));
    return 0;
  }
  std::string cut_list;
  for (const std::size_t c : cuts) cut_list += " " + std::to_string(c);
  report("finding: mode " + std::to_string(mode) + ", the input answered differently when cut at" + cut_list +
         "\n--- whole (" + std::to_string(whole.out.size()) + " bytes) ---\n" + shown(whole.out) + "\n");
  finding("whole and cut answers differ; the cut run's output follows", pieces.out);
}
