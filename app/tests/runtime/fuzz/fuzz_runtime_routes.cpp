// libFuzzer target for the Runtime API's route layer, end to end in process: one client request
// to the Runtime API, served by the app's own handlers over the embedded server, and, when it
// becomes a job, the engine page's side over the page API's bridge routes (the long poll, then
// answer parts posted to bridge/<id>/<part>). On every input it checks what the Parts of the
// Runtime API fix for these readers and writers:
//  - query_param: the first piece of the query whose key is the name gives the value, undecoded;
//  - every answer of the Runtime API carries the CORS set: the first Origin echoed (or "*"
//    without one; left out when the server cannot write the value), Vary, the exposed headers;
//  - a preflight answers 204 and echoes Access-Control-Request-Headers unchanged;
//  - 401 only without the key (Authorization: Bearer, or ?token= on an /events path); a job only
//    with it, or for health while the engine is connected;
//  - the job the page polls carries the request's method (upper-cased), target, body and every
//    header but the nine dropped names and proxy-*, names lower-cased, values unchanged; the
//    poll's page id is its "page" parameter, or "page";
//  - each answer part is answered 404/405/410/200 as its path and method say, and what the
//    client receives is the first delivered head (its headers less the dropped ones, then the
//    CORS set) with the data delivered after it, ended when an end was delivered;
//  - nothing outlives the client: no job, no place in flight.
//
// An input is a flags byte (bit 0: the client sends the key in Authorization; bit 1: the engine
// page counts as connected; bit 2: the client connects over TCP, a loopback caller, rather than
// through a socket pair, a caller without an address), then sections split by lines "--":
//   the request line "METHOD TARGET" and header lines; the body; the page's head (a status line,
//   then "name: value" lines); the page's posts ("METHOD ROUTE" per line, ROUTE after
//   /__qb/bridge/ with "$" for the job's id; head, data, end when the section is missing);
//   the query of the page's poll.
// Build and run: see CMakeLists.txt in this folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/src/common/log.h"
#include "app/src/common/server_options.h"
#include "app/src/runtime/api_request.h"
#include "app/src/runtime/bearer.h"
#include "app/src/runtime/page_runtime_routes.h"
#include "app/src/runtime/replies.h"
#include "app/src/runtime/runtime_state.h"
#include "base/crypto/base64.h"
#include "base/http/server.h"
#include "base/http/target.h"
#include "base/json/text.h"
#include "base/text/strings.h"
#include "platform/env/fake_env.h"

// The app's log, kept in memory: the last lines are shown with a finding.
namespace {
std::mutex g_log_mu;
std::deque<std::string> g_log;
}  // namespace
namespace app {
void open_log_file(platform::Env&) {}
void log_line(std::string_view message) {
  std::lock_guard<std::mutex> g(g_log_mu);
  g_log.emplace_back(message);
  if (g_log.size() > 20) g_log.pop_front();
}
void log_unsynced_folder(const std::filesystem::path&, const base::Replaced&) {}
std::filesystem::path log_file_path(const std::filesystem::path& home) { return home / "quellbrook.log"; }
}  // namespace app

namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kKey = "k0123456789abcdef0123456789abcdef0123456789abcd";
constexpr auto kBound = std::chrono::seconds(10);  // beyond it, a hang
// Waits for the client's socket end as soon as bytes come; this one is for a look at the socket
// between looks at the bridge's queue (which wakes its waiters on a new job) and at the counts.
constexpr auto kSocketWait = std::chrono::milliseconds(20);
constexpr auto kLookWait = std::chrono::microseconds(200);
// A page status below 200 is no final answer; what the relay makes of it is its tests' business.
constexpr int kLowestPageStatus = 200;

std::string g_context;  // the input, told with a finding

[[noreturn]] void finding(const std::string& what, std::source_location at = std::source_location::current()) {
  std::fprintf(stderr, "finding (line %u): %s\n--- input ---\n%s\n--- last log lines ---\n",
               static_cast<unsigned>(at.line()), what.c_str(), g_context.c_str());
  std::lock_guard<std::mutex> g(g_log_mu);
  for (const auto& l : g_log) std::fprintf(stderr, "%s\n", l.c_str());
  std::abort();
}
void check(bool ok, const std::string& what, std::source_location at = std::source_location::current()) {
  if (!ok) finding(what, at);
}

// --- what the Parts say, written out here rather than taken from the code under test -----------

// The query piece rule: the first piece (split at "&") whose key (up to its first "=") is `name`.
std::optional<std::string> first_query_value(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return std::nullopt;
  std::size_t at = 0;
  for (;;) {
    const std::size_t amp = query->find('&', at);
    const std::string piece = query->substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    const std::size_t eq = piece.find('=');
    if (piece.substr(0, eq) == name) return eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    if (amp == std::string::npos) return std::nullopt;
    at = amp + 1;
  }
}

bool forwarded_to_page(std::string_view name) {
  static constexpr std::string_view kDropped[] = {"host",       "cookie",        "expect",         "upgrade",
                                                  "connection", "keep-alive",    "authorization",  "content-length",
                                                  "transfer-encoding"};
  const std::string lower = base::ascii_lower(name);
  if (std::find(std::begin(kDropped), std::end(kDropped), lower) != std::end(kDropped)) return false;
  return !(lower.size() >= 6 && lower.rfind("proxy-", 0) == 0);
}

bool relayed_to_client(std::string_view name, std::string_view value) {
  static constexpr std::string_view kDropped[] = {"vary",       "trailer",    "upgrade",        "connection",
                                                  "keep-alive", "set-cookie", "content-length", "transfer-encoding"};
  const std::string lower = base::ascii_lower(name);
  if (std::find(std::begin(kDropped), std::end(kDropped), lower) != std::end(kDropped)) return false;
  if (lower.rfind("access-control-", 0) == 0) return false;
  // Names and values the server would not write itself are left out too.
  return base::http::valid_header_name(name) && base::http::valid_header_value(value);
}

// A job id: an optional "+", then decimal digits, no overflow.
std::optional<std::uint64_t> job_id_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Text as it comes back out of the app's JSON (invalid UTF-8 replaced).
std::string through_json(std::string_view s) {
  return nlohmann::json::parse(base::json::compact(std::string(s))).get<std::string>();
}

const std::string* first_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (base::iequals_ascii(n, name)) return &v;
  }
  return nullptr;
}

// --- the input ------------------------------------------------------------------------------------

struct PagePost {
  std::string method;
  std::string route;  // after /__qb/bridge/, "$" not yet replaced
};

struct Input {
  bool send_key = false, engine_connected = false, tcp = false;
  std::string method, target;
  Headers headers;  // the fuzzed header lines, as the server will read them
  std::string body;
  int page_status = 500;
  Headers page_headers;
  std::vector<PagePost> posts;
  std::optional<std::string> poll_query;
};

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

// Bytes that cannot stand in a request target are left out: the request reaches the routes.
std::string target_text(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F) out += c;
  }
  return out;
}

// A method is a token: other bytes are left out too.
std::string method_text(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos) {
      out += c;
    }
  }
  return out;
}

std::string trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

Input read_input(const std::uint8_t* data, std::size_t size) {
  Input in;
  in.send_key = data[0] & 1;
  in.engine_connected = data[0] & 2;
  in.tcp = data[0] & 4;
  const auto sections = split(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), "\n--\n");
  const auto request = split(sections[0], "\n");
  const std::size_t sp = request[0].find(' ');
  in.method = method_text(request[0].substr(0, sp));
  if (in.method.empty()) in.method = "GET";
  in.target = target_text(sp == std::string_view::npos ? std::string_view("/") : request[0].substr(sp + 1));
  if (in.target.empty()) in.target = "/";
  for (std::size_t i = 1; i < request.size(); ++i) {
    std::string_view line = request[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that begins with a blank would continue the header before it (obs-fold).
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    // The framing is the harness's: a body is sent with its length.
    if (base::iequals_ascii(name, "content-length") || base::iequals_ascii(name, "transfer-encoding")) continue;
    in.headers.emplace_back(std::move(name), colon == std::string_view::npos ? "" : trim_ows(line.substr(colon + 1)));
  }
  if (sections.size() > 1) in.body = std::string(sections[1]);
  if (sections.size() > 2) {
    const auto head = split(sections[2], "\n");
    int status = 0;
    for (const char c : head[0].substr(0, 6)) {
      if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
    }
    in.page_status = kLowestPageStatus + status % (600 - kLowestPageStatus);
    for (std::size_t i = 1; i < head.size(); ++i) {
      const std::size_t colon = head[i].find(':');
      std::string_view value = colon == std::string_view::npos ? std::string_view() : head[i].substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      in.page_headers.emplace_back(std::string(head[i].substr(0, colon)), std::string(value));
    }
  }
  if (sections.size() > 3) {
    for (const auto line : split(sections[3], "\n")) {
      const std::size_t sp2 = line.find(' ');
      if (sp2 == std::string_view::npos) {
        in.posts.push_back({"POST", target_text(line)});
      } else {
        in.posts.push_back({method_text(line.substr(0, sp2)), target_text(line.substr(sp2 + 1))});
      }
      if (in.posts.back().method.empty()) in.posts.back().method = "POST";
    }
  } else {
    in.posts = {{"POST", "$/head"}, {"POST", "$/data"}, {"POST", "$/end"}};
  }
  if (sections.size() > 4) in.poll_query = target_text(sections[4]);
  return in;
}

// --- a client on one connection -------------------------------------------------------------------

struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
  bool complete = false;  // the whole answer arrived
};

class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed: what it said is still read
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads what arrives within `wait`; false once the server closed the connection.
  bool pump(std::chrono::microseconds wait) {
    if (ended_) return false;
    pollfd p{fd_, POLLIN, 0};
    const timespec ts{static_cast<time_t>(wait.count() / 1'000'000), static_cast<long>(wait.count() % 1'000'000) * 1000};
    if (::ppoll(&p, 1, &ts, nullptr) <= 0) return true;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      raw_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    ended_ = true;
    return false;
  }
  // The answer as far as it arrived (interim 100 answers skipped); nothing until its head is whole.
  std::optional<Answer> answer(bool head_request) const {
    std::string_view rest = raw_;
    for (;;) {
      bhttp::response_parser<bhttp::string_body> p;
      p.eager(true);
      p.body_limit(boost::none);
      p.header_limit(1 << 20);
      if (head_request) p.skip(true);
      boost::beast::error_code ec;
      std::size_t used = 0;
      while (!p.is_done() && used < rest.size()) {
        const std::size_t n = p.put(boost::asio::buffer(rest.data() + used, rest.size() - used), ec);
        used += n;
        if (ec == bhttp::error::need_more) {
          ec = {};
          if (n == 0) break;
          continue;
        }
        if (ec) finding("an answer does not parse: " + ec.message() + "\n" + raw_);
        if (n == 0) break;
      }
      if (!p.is_header_done()) {
        if (ended_ && !rest.empty()) finding("an answer was cut in its head:\n" + raw_);
        return std::nullopt;
      }
      const auto& msg = p.get();
      if (msg.result_int() >= 100 && msg.result_int() < 200) {
        check(p.is_done(), "an interim answer does not end with its head");
        rest.remove_prefix(used);
        continue;
      }
      if (!p.is_done() && ended_) {
        p.put_eof(ec);
        if (ec) finding("an answer is cut short:\n" + raw_);
      }
      Answer a;
      a.status = msg.result_int();
      // The header lines in their order on the wire (Beast's list puts a repeated name after
      // its first occurrence).
      const std::string_view head = rest.substr(0, rest.find("\r\n\r\n"));
      for (const auto line : split(head.substr(head.find("\r\n") + 2), "\r\n")) {
        const std::size_t colon = line.find(':');
        a.headers.emplace_back(std::string(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
      }
      a.body = msg.body();
      a.complete = p.is_done();
      check(used == rest.size() || !a.complete, "bytes after the whole answer:\n" + raw_);
      return a;
    }
  }
  bool ended() const { return ended_; }
  const std::string& raw() const { return raw_; }

 private:
  int fd_;
  bool ended_ = false;
  std::string raw_;
};

// --- the app's two servers, for the life of the fuzzing process ----------------------------------

struct World {
  platform::FakeEnv env;
  std::shared_ptr<app::RuntimeState> state = std::make_shared<app::RuntimeState>(env);
  std::shared_ptr<base::http::Server> api, page;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread page_loop;

  World() {
    api = *base::http::Server::bind("127.0.0.1", 0, app::runtime_server_options(env));
    page = *base::http::Server::bind("127.0.0.1", 0, app::app_server_options());
    state->api_key = std::string(kKey);
    state->port = api->port();
    state->loopback.listening = true;
    app::spawn_accept_loop(state, api, stop);
    // As the page server does: each page request on a thread of its own, its route after /__qb/.
    page_loop = std::thread([this] {
      for (;;) {
        auto next = page->recv();
        if (!next.ok()) return;
        std::shared_ptr<base::http::Request> req(std::move(*next));
        auto st = state;
        st->request_threads->submit([st, req] {
          auto target = base::http::split_target(req->target());
          app::handle_page_runtime_route(*st, *req, req->method(), target.path.substr(std::string("/__qb/").size()),
                                         target.query);
        });
      }
    });
  }

  int connect(bool tcp, bool* loopback) {
    *loopback = false;
    if (tcp) {
      // Millions of runs use up the loopback's ports for a while (TIME_WAIT): a run that cannot
      // connect goes through a socket pair, as a caller without an address.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(api->port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        *loopback = true;
        return fd;
      }
      if (fd >= 0) ::close(fd);
    }
    return pair_to(*api);
  }
  static int pair_to(base::http::Server& srv) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    if (!srv.serve_socket(fds[0]).ok()) std::abort();
    return fds[1];
  }

  // The state every input starts from: the key, the hotspot off, the engine page as asked.
  void reset(bool engine_connected) {
    {
      std::lock_guard<std::mutex> g(state->api_key_lock);
      state->api_key = std::string(kKey);
    }
    {
      std::lock_guard<std::mutex> g(state->hotspot_lock);
      state->hotspot.enabled = false;
    }
    std::lock_guard<std::mutex> g(state->bridge_lock);
    state->bridge.page_id = "page";
    if (engine_connected) {
      state->bridge.last_poll_at = state->clock->now();
    } else {
      state->bridge.last_poll_at.reset();
    }
  }

  // The job waiting for the page, waiting up to `wait` for one.
  std::optional<std::uint64_t> pending_job(std::chrono::microseconds wait) {
    std::unique_lock<std::mutex> g(state->bridge_lock);
    state->bridge_wakeup.wait_for(g, wait, [&] { return !state->bridge.pending.empty(); });
    if (state->bridge.pending.empty()) return std::nullopt;
    return state->bridge.pending.front().id;
  }

  // One page API call on a connection of its own: the whole answer.
  Answer page_call(const std::string& method, const std::string& target, const std::string& body) {
    Client c(pair_to(*page));
    c.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page->port()) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    const auto end = Clock::now() + kBound;
    while (c.pump(kSocketWait)) {
      if (Clock::now() > end) finding("the page API did not answer " + method + " " + target);
    }
    auto a = c.answer(method == "HEAD");
    check(a && a->complete, "the page API's answer to " + method + " " + target + " is incomplete:\n" + c.raw());
    return *a;
  }

  // Waits until the request has let go of everything it held.
  void wait_idle() {
    const auto end = Clock::now() + kBound;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(state->bridge_lock);
        if (state->in_flight.load() == 0 && state->bridge.slots.empty() && state->bridge.pending.empty()) return;
      }
      if (Clock::now() > end) {
        std::lock_guard<std::mutex> g(state->bridge_lock);
        finding("a job or a place in flight outlived its client (in flight " + std::to_string(state->in_flight.load()) +
                ", slots " + std::to_string(state->bridge.slots.size()) + ", pending " +
                std::to_string(state->bridge.pending.size()) + ")");
      }
      std::this_thread::sleep_for(kLookWait);
    }
  }
};

World& world() {
  static World* w = new World;  // never destroyed: its threads serve until the process ends
  return *w;
}

// --- the checks -------------------------------------------------------------------------------------

void check_query_param(const std::optional<std::string>& query, std::string_view name) {
  check(app::query_param(query, name) == first_query_value(query, name),
        "query_param of \"" + query.value_or("(none)") + "\" for \"" + std::string(name) + "\"");
}

// The CORS set, in order, somewhere in the answer's headers. A reply the app writes itself leaves
// out an Origin it cannot write as ASCII; a relayed head passes any value the server could read.
void check_cors(const Answer& a, const Headers& request, bool relayed) {
  const std::string* origin = first_header(request, "Origin");
  std::optional<std::string> allow = "*";
  if (origin && (relayed || base::http::valid_header_value(*origin))) {
    allow = *origin;
  } else if (origin) {
    allow.reset();
  }
  Headers want;
  if (allow) want.emplace_back("Access-Control-Allow-Origin", *allow);
  want.emplace_back("Vary", "Origin");
  want.emplace_back("Access-Control-Expose-Headers", "content-type, content-disposition, x-corvantis-request-id");
  const auto at = std::search(a.headers.begin(), a.headers.end(), want.begin(), want.end());
  check(at != a.headers.end(), "the answer lacks the CORS set (Origin: " + (origin ? *origin : "none") + ")");
  if (!allow) check(first_header(a.headers, "Access-Control-Allow-Origin") == nullptr, "an Origin it cannot echo");
}

Headers request_headers(const Input& in, const std::string& host, std::size_t body_size) {
  Headers h{{"Host", host}};
  if (in.send_key) h.emplace_back("Authorization", "Bearer " + std::string(kKey));
  h.insert(h.end(), in.headers.begin(), in.headers.end());
  if (body_size > 0) h.emplace_back("Content-Length", std::to_string(body_size));
  return h;
}

bool key_given(const Headers& headers, const std::string& path, const std::optional<std::string>& query) {
  if (const std::string* auth = first_header(headers, "Authorization")) {
    if (app::parse_bearer(*auth) == kKey) return true;
  }
  return path.size() >= 7 && path.ends_with("/events") && first_query_value(query, "token") == kKey;
}

// The job as the page polled it.
void check_polled_job(const nlohmann::json& job, std::uint64_t id, const Input& in, const Headers& sent, bool loopback) {
  check(job.value("id", std::uint64_t{0}) == id, "the polled job is not the pending one");
  check(job.value("method", "") == base::ascii_upper(in.method), "the job's method");
  check(job.value("path", "") == through_json(in.target), "the job's path is not the request target");
  Headers want;
  for (const auto& [name, value] : sent) {
    if (forwarded_to_page(name)) want.emplace_back(base::ascii_lower(name), through_json(value));
  }
  Headers got;
  for (const auto& pair : job.value("headers", nlohmann::json::array())) {
    got.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  }
  // Only the order of headers of one name carries meaning (the server's list keeps a repeated
  // name together).
  const auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(want.begin(), want.end(), by_name);
  std::stable_sort(got.begin(), got.end(), by_name);
  std::string got_text, want_text;
  for (const auto& [n, v] : got) got_text += n + ": " + v + "\n";
  for (const auto& [n, v] : want) want_text += n + ": " + v + "\n";
  check(got == want, "the job's headers are not the forwarded ones:\n" + got_text + "--- want ---\n" + want_text);
  const bool bodiless = base::ascii_upper(in.method) == "GET" || base::ascii_upper(in.method) == "HEAD";
  check(base::crypto::base64_decode(job.value("body", "")) == (bodiless ? std::string() : in.body), "the job's body");
  check(job.value("remote", "") == (loopback ? "loopback" : "lan"), "the job's remote");
}

// What the page's post of `route` must be answered, before an end reached the job (after it, a
// post that would be delivered may find the job gone).
struct PostRule {
  bool skip = false;  // the long poll: not posted
  int status = 0;
  std::string error;  // the error text of a 404
  enum class Part { none, head, data, end } part = Part::none;
};
PostRule rule_for(const std::string& method, const std::string& target, std::uint64_t id) {
  PostRule r;
  const auto t = base::http::split_target(target);
  const std::string route = t.path.substr(std::string("/__qb/").size());
  if (method == "GET" && route == "bridge/next") return r.skip = true, r;
  if (method == "POST" && route == "bridge/ack") return r.status = 200, r;
  const std::string rest = route.substr(std::string("bridge/").size());
  const std::size_t slash = rest.find('/');
  const auto job = job_id_of(rest.substr(0, slash));
  const std::string part = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (!job) return r.status = 404, r.error = "no such request", r;
  if (method != "POST") return r.status = 405, r;
  if (part == "head") {
    r.part = PostRule::Part::head;
  } else if (part == "data") {
    r.part = PostRule::Part::data;
  } else if (part == "end") {
    r.part = PostRule::Part::end;
  } else {
    return r.status = 404, r.error = "no such part", r;
  }
  r.status = *job == id ? 200 : 410;
  return r;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The engine page's side of one job; then what its client receives.
void serve_job(World& w, std::uint64_t id, const Input& in, const Headers& sent, bool loopback, Client& client) {
  // The long poll takes the pending job at once.
  const std::string poll = "/__qb/bridge/next" + (in.poll_query ? "?" + *in.poll_query : std::string());
  const Answer polled = w.page_call("GET", poll, "");
  check(polled.status == 200, "the poll answered " + std::to_string(polled.status));
  const auto jobs = nlohmann::json::parse(polled.body, nullptr, false);
  check(jobs.is_object() && jobs.contains("jobs") && jobs["jobs"].size() == 1, "the poll did not hand out the job");
  check_polled_job(jobs["jobs"][0], id, in, sent, loopback);
  const auto poll_query = base::http::split_target(poll).query;
  check_query_param(poll_query, "page");
  const auto page_param = first_query_value(poll_query, "page");
  const std::string page_id = page_param && !page_param->empty() && page_param->size() <= 64 ? *page_param : "page";
  {
    std::lock_guard<std::mutex> g(w.state->bridge_lock);
    check(w.state->bridge.page_id == page_id, "the poll's page id is not its page parameter");
  }

  // The answer parts, and what the client must then see.
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& [n, v] : in.page_headers) pairs.push_back({n, v});
  const std::string head_body = base::json::compact({{"headers", pairs}, {"status", in.page_status}});
  bool head_seen = false, ended = false;
  std::string want_body;
  for (std::size_t i = 0; i < in.posts.size(); ++i) {
    const std::string target = "/__qb/bridge/" + replace_all(in.posts[i].route, "$", std::to_string(id));
    const PostRule rule = rule_for(in.posts[i].method, target, id);
    if (rule.skip) continue;
    const std::string data = "data-" + std::to_string(i);
    const std::string body = rule.part == PostRule::Part::head ? head_body : rule.part == PostRule::Part::data ? data : "";
    const Answer a = w.page_call(in.posts[i].method, target, body);
    const bool gone_late = ended && rule.status == 200 && a.status == 410;
    check(a.status == rule.status || gone_late,
          in.posts[i].method + " " + target + " answered " + std::to_string(a.status) + ", not " + std::to_string(rule.status));
    if (!rule.error.empty() && in.posts[i].method != "HEAD") {
      check(a.body == base::json::compact({{"error", rule.error}}), "the 404's text");
    }
    if (a.status != 200 || ended) continue;
    if (rule.part == PostRule::Part::head) head_seen = true;
    if (rule.part == PostRule::Part::data && head_seen) want_body += data;
    if (rule.part == PostRule::Part::end && head_seen) ended = true;
  }

  const bool head_request = in.method == "HEAD";  // methods are case-sensitive on the wire
  if (!head_seen) {
    // Nothing reaches the client before a head; it gives up, and the job must end with it.
    client.pump(std::chrono::microseconds(0));
    check(!client.answer(head_request), "the client got an answer before any head:\n" + client.raw());
    return;
  }
  const bool has_body = !head_request && in.page_status != 204 && in.page_status != 304;
  if (!has_body) want_body.clear();
  // After an end the relay finishes the answer and the connection closes; before one, the
  // answer stays open with what was delivered so far.
  const auto end = Clock::now() + kBound;
  std::optional<Answer> got;
  for (;;) {
    const bool open = client.pump(kSocketWait);
    got = client.answer(head_request);
    if (!open) break;
    if (!ended && got && got->body.size() >= want_body.size()) break;
    if (Clock::now() > end) finding("the relayed answer did not arrive:\n" + client.raw());
  }
  check(got.has_value(), "no relayed answer:\n" + client.raw());
  check(got->status == in.page_status, "the relayed status is not the page's");
  check(client.ended() == ended, ended ? "the relayed answer did not end" : "the relayed answer ended without an end part");
  if (has_body) check(got->complete == ended, "the relayed body's end is not the end part's");
  check(got->body == want_body, "the relayed body is not the data delivered after the head:\n" + client.raw());
  Headers want;
  for (const auto& [n, v] : in.page_headers) {
    const std::string name = through_json(n), value = through_json(v);
    if (relayed_to_client(name, value)) want.emplace_back(name, trim_ows(value));
  }
  check(got->headers.size() >= want.size() && std::equal(want.begin(), want.end(), got->headers.begin()),
        "the relayed head's headers are not the page's that may pass, first:\n" + client.raw());
  check_cors(*got, sent, true);
  const Headers tail{{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}, {"Connection", "close"}};
  check(std::search(got->headers.begin(), got->headers.end(), tail.begin(), tail.end()) != got->headers.end(),
        "the relayed head lacks its fixed headers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  World& w = world();
  const Input in = read_input(data, size);
  g_context = in.method + " " + in.target + " (flags " + std::to_string(data[0] & 7) + ")";
  const auto target = base::http::split_target(in.target);
  for (const char* name : {"token", "page", ""}) check_query_param(target.query, name);

  w.reset(in.engine_connected);
  bool loopback = false;
  Client client(w.connect(in.tcp, &loopback));
  const Headers sent = request_headers(in, "127.0.0.1:" + std::to_string(w.api->port()), in.body.size());
  std::string request = in.method + " " + in.target + " HTTP/1.1\r\n";
  for (const auto& [n, v] : sent) request += n + ": " + v + "\r\n";
  client.send(request + "\r\n" + in.body);
  const auto sent_at = Clock::now();

  // A native answer, or a job for the page.
  const bool head_request = in.method == "HEAD";  // methods are case-sensitive on the wire
  const auto end = Clock::now() + kBound;
  std::optional<Answer> answer;
  std::optional<std::uint64_t> job;
  for (;;) {
    const bool open = client.pump(std::chrono::microseconds(0));
    answer = client.answer(head_request);
    if (answer && answer->complete) break;
    if ((job = w.pending_job(kLookWait))) break;
    if (!open) finding("the connection ended without a whole answer:\n" + client.raw());
    if (Clock::now() > end) finding("neither an answer nor a job:\n" + client.raw());
  }

  const bool keyed = key_given(sent, target.path, target.query);
  const std::string method = base::ascii_upper(in.method);
  const bool health_path = target.path == "/health" || target.path == "/healthz";
  const bool health = method == "GET" && health_path;
  if (job) {
    // HEAD on health is left to the routes' own tests, as below.
    check(keyed || ((health || (method == "HEAD" && health_path)) && in.engine_connected), "a job without the key");
    serve_job(w, *job, in, sent, loopback, client);
  } else if (const std::string* type = first_header(answer->headers, "Content-Type"); !type) {
    // The server's own refusal of a request it cannot read (400, 431): nothing of the routes.
    check(answer->status == 400 || answer->status == 431,
          "an answer without a content type: " + std::to_string(answer->status) + "\n" + client.raw());
  } else {
    check_cors(*answer, sent, false);
    if (method == "OPTIONS") {
      check(answer->status == 204, "a preflight answered " + std::to_string(answer->status));
      const std::string* asked = first_header(sent, "Access-Control-Request-Headers");
      const std::string* echoed = first_header(answer->headers, "Access-Control-Allow-Headers");
      if (asked && base::http::valid_header_value(*asked)) {
        check(echoed && *echoed == *asked, "the preflight did not echo Access-Control-Request-Headers");
      } else if (!asked) {
        check(echoed != nullptr, "the preflight lacks Access-Control-Allow-Headers");
      }
    }
    // HEAD on the routes without the key is left to their own tests.
    const bool open_route = method == "OPTIONS" || (method == "GET" && (health || target.path == "/connect" ||
                                                                          target.path == "/connect/"));
    if (answer->status == 401) check(!keyed && !open_route, "401 with the key, or on a route open to anyone");
    if (!keyed && !open_route && method != "HEAD") check(answer->status == 401, "no 401 without the key");
  }
  // A client that leaves an answer still open gives up later than the server's half-close grace
  // after its request: over TCP an end of the stream that soon is a client waiting for its answer
  // (its close is heard when more of the answer reaches it), not one that left.
  if (job && !client.ended()) std::this_thread::sleep_until(sent_at + app::app_server_options().half_close_grace +
                                                      std::chrono::milliseconds(2));
  client.close();
  w.wait_idle();
  return 0;
}
