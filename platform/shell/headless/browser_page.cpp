/*
 * Serves the app's page to an ordinary browser from a loopback HTTP port: page calls arrive as
 * POSTs and events leave over event streams. Two threads take requests from the server and answer
 * them; a third writes the queued events, so a broadcast only queues and does not wait on a
 * client's socket. One mutex guards the stream list, the queues and the stop flag these threads
 * share. A request must pass the Host check and then the token check before a route is chosen; the
 * launch address carries the token, and the first visit trades it for a cookie.
 */
#include "platform/shell/headless/browser_page.h"

#include "base/json/text.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/crypto/random.h"
#include "base/http/headers.h"
#include "base/http/server.h"
#include "base/http/target.h"
#include "base/sync/thread.h"
#include "base/text/media_type.h"
#include "base/text/strings.h"

namespace platform::shell::headless {

constexpr std::string_view kNoFraming = "frame-ancestors 'none'";
namespace {

constexpr const char* kCookie = "qb_shell";
// 4 MiB, or 4,194,304 bytes; a call body that cannot be read within this is answered with 413.
constexpr std::size_t kMaxCallBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxQueuedEvents = 4096;  // per stream; a stream that falls further behind ends

// Text types name their charset; other types (JSON included) go bare.
std::string_view mime_for(std::string_view path) {
  const std::string_view type = base::content_type_for(path);
  // The essence is the type without its parameters, so a charset stays on "text/html" but would be
  // cut from "application/json".
  return type.starts_with("text/") ? type : base::media_type_essence(type);
}

std::string header(const base::http::Request& r, std::string_view name) {
  return std::string(base::http::find_header(r.headers(), name).value_or(""));
}

// The value of cookie `name` in a Cookie header, or empty.
std::string cookie(const std::string& cookies, std::string_view name) {
  std::size_t pos = 0;
  while (pos < cookies.size()) {
    std::size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string_view part(cookies.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The '=' must follow the name directly, so "qb_shell2=x" does not match "qb_shell". The size
    // test comes first and keeps the index in range. From "a=1; qb_shell=ab" the second part, its
    // leading space removed, gives "ab".
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return {};
}

base::http::Response text(std::uint16_t status, std::string body) {
  auto r = base::http::Response::bytes(status, std::move(body));
  r.add_header("Content-Type", "text/plain; charset=utf-8");
  r.add_header("Cache-Control", "no-store");
  return r;
}

// The page commands for a browser: calls as POSTs, events from one EventSource. Whether that
// stream is open reaches the page as the shell's own event "shell:event_stream" {open}: when the
// program ends the stream fails, and the page can say so instead of waiting on events that never
// come.
constexpr std::string_view kTransport =
    "function (t) { return fetch(\"/__shell/invoke\", { method: \"POST\", body: t, credentials: \"same-origin\", "
    "headers: { \"Content-Type\": \"application/json\" } }).then(function (r) { return r.text(); }); }";
// start() puts the global's name in place of %GLOBAL% as a JSON string, quotes included, so none
// stand here. An EventSource reconnects by itself after a lost connection, so open: false can be
// followed by open: true.
constexpr std::string_view kEventStream =
    "(function () {\n"
    "  var api = window[%GLOBAL%];\n"
    "  if (!api) return;\n"
    "  var source = new EventSource(\"/__shell/events\");\n"
    "  source.onopen = function () { api.__emit(\"shell:event_stream\", { open: true }); };\n"
    "  source.onerror = function () { api.__emit(\"shell:event_stream\", { open: false }); };\n"
    "  source.onmessage = function (m) {\n"
    "    var e; try { e = JSON.parse(m.data); } catch (x) { return; }\n"
    "    api.__emit(e.event, e.payload);\n"
    "  };\n"
    "})();\n";

// One browser's open event stream. `queued` is touched under Impl::mu; `writer` is used by
// write_loop() alone once the stream is listed. `failed` is set when the client falls too far
// behind or a write fails, and write_loop() then drops the stream.
struct EventStream {
  std::unique_ptr<base::http::StreamWriter> writer;
  std::deque<std::string> queued;
  bool failed = false;
};

}  // namespace

struct BrowserPage::Impl {
  BrowserPageHost host;
  std::shared_ptr<base::http::Server> server;
  std::string token;
  std::string commands_script;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::shared_ptr<EventStream>> streams;

  std::vector<std::unique_ptr<base::JoinableThread>> threads;

  // The whole origin is compared, port included. A request without an Origin header yields "" and
  // is refused.
  bool origin_ok(const base::http::Request& r) const {
    const std::string o = header(r, "Origin");
    const std::string port = std::to_string(server->port());
    return o == "http://127.0.0.1:" + port || o == "http://localhost:" + port;
  }

  void serve_loop() {
    for (;;) {
      auto next = server->recv();
      if (!next) return;  // closed
      handle(std::move(*next));
    }
  }

  void handle(std::unique_ptr<base::http::Request> request) {
    auto& r = *request;
    if (!base::http::loopback_host_ok(r.headers(), server->port())) {
      r.respond(text(421, "wrong host"));
      return;
    }
    auto [target, query_piece] = base::http::split_target(r.target());
    const std::string query = query_piece.value_or("");
    // The launch: the token once in the address, from then on as a cookie.
    if (r.method() == "GET" && (target == "/" || target == "/index.html") && query.starts_with("token=")) {
      // Six characters are "token=". All the rest of the query must equal the token, so
      // "token=ab&x=1" compares "ab&x=1" and fails.
      if (!base::tokens_equal(query.substr(6), token)) {
        r.respond(text(403, "forbidden"));
        return;
      }
      // The redirect takes the token out of the address; the browser's next GET brings it as the
      // cookie.
      auto answer = text(303, "");
      answer.add_header("Location", "/index.html");
      answer.add_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, token));
      r.respond(std::move(answer));
      return;
    }
    if (!base::tokens_equal(cookie(header(r, "Cookie"), kCookie), token)) {
      r.respond(text(403, "forbidden"));
      return;
    }
    if (target == "/__shell/invoke") {
      if (r.method() != "POST") {
        r.respond(text(405, "POST only"));
        return;
      }
      // Cookies are not kept apart by port, so the cookie alone does not show that the call comes
      // from this server's page; the Origin names the port too.
      if (!origin_ok(r)) {
        r.respond(text(403, "forbidden origin"));
        return;
      }
      auto body = base::http::read_body_up_to(r.body(), kMaxCallBytes);
      if (!body) {
        r.respond(text(413, "call too large or unreadable"));
        return;
      }
      // The answer may come after this function has returned, so the callback keeps the request
      // alive. It is shared rather than unique because `deliver` is copied into the host's call
      // and may still be used here.
      std::shared_ptr<base::http::Request> shared(std::move(request));
      auto deliver = [shared](PageAnswer answer) {
        auto reply = base::http::Response::bytes(200, page_answer_text(answer));
        reply.add_header("Content-Type", "application/json");
        reply.add_header("Cache-Control", "no-store");
        shared->respond(std::move(reply));
      };
      // When the host does not take the call, it is answered here, so the page's fetch does not
      // hang. The page gets a 200 whose body says the call failed.
      if (!host.invoke || !host.invoke(std::move(*body), deliver)) {
        deliver(PageAnswer{false, nullptr, "the window is gone"});
      }
      return;
    }
    if (r.method() != "GET" && r.method() != "HEAD") {
      r.respond(text(405, "GET only"));
      return;
    }
    if (target == "/__shell/events") {
      open_stream(r);
      return;
    }
    if (target == "/__shell/api.js") {
      auto answer = base::http::Response::bytes(200, commands_script);
      answer.add_header("Content-Type", "text/javascript; charset=utf-8");
      answer.add_header("Cache-Control", "no-store");
      r.respond(std::move(answer));
      return;
    }
    if (target == "/") target = "/index.html";
    auto it = host.config->assets.find(target);
    if (it == host.config->assets.end()) {
      r.respond(text(404, "no such asset"));
      return;
    }
    std::string bytes = it->second;
    if (target == "/index.html") bytes = with_commands_script(std::move(bytes));
    auto answer = base::http::Response::bytes(200, std::move(bytes));
    answer.add_header("Content-Type", mime_for(target));
    answer.add_header("Cache-Control", "no-store");
    // A browser may show the page only as a page of its own, never framed by another one (which
    // could lay its own things over the installer's buttons).
    const std::string& policy = host.config->content_security_policy;
    // With an app policy of "default-src 'self'" the header reads "default-src 'self';
    // frame-ancestors 'none'".
    answer.add_header("Content-Security-Policy",
                      policy.empty() ? std::string(kNoFraming) : policy + "; " + std::string(kNoFraming));
    r.respond(std::move(answer));
  }

  // The page command object comes first, before any of the page's own scripts.
  static std::string with_commands_script(std::string html) {
    const std::string tag = "<script src=\"/__shell/api.js\"></script>";
    auto head = html.find("<head>");
    if (head == std::string::npos) head = html.find("<HEAD>");
    // Six is the length of "<head>": "<head><title>" becomes "<head>", the script tag, "<title>".
    // Without a plain head tag the script goes before the whole document.
    if (head != std::string::npos) return html.insert(head + 6, tag);
    return tag + html;
  }

  void open_stream(base::http::Request& r) {
    base::http::HeaderList headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}};
    auto writer = r.start_stream(200, "OK", headers, true);
    if (!writer) return;
    auto stream = std::make_shared<EventStream>();
    stream->writer = std::move(writer);
    // A line starting with a colon is a comment in an event stream: it gives the writer something
    // to send at once without raising an event in the page.
    stream->queued.push_back(": open\n\n");
    std::lock_guard lock(mu);
    streams.push_back(stream);
    cv.notify_all();
  }

  void broadcast(const std::string& event, const nlohmann::json& payload) {
    nlohmann::json e = {{"event", event}, {"payload", payload}};
    // Compact JSON stays on one line, so one "data:" field holds it; the blank line ends the
    // event.
    std::string frame = "data: " + base::json::compact(e) + "\n\n";
    std::lock_guard lock(mu);
    for (auto& s : streams) {
      // Counts the frames write_loop() has not yet taken. A full queue ends the stream instead of
      // skipping an event, so the page sees the break rather than a silent gap.
      if (s->queued.size() >= kMaxQueuedEvents) {
        s->failed = true;
        continue;
      }
      s->queued.push_back(frame);
    }
    cv.notify_all();
  }

  // Writes queued events outside the lock; a stream whose client left is dropped.
  void write_loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait_for(lock, std::chrono::seconds(1), [&] {
        if (stopping) return true;
        for (auto& s : streams) {
          if (!s->queued.empty() || s->failed) return true;
        }
        return false;
      });
      if (stopping) return;
      std::vector<std::pair<std::shared_ptr<EventStream>, std::deque<std::string>>> work;
      for (auto& s : streams) {
        // `work` shares ownership of the stream, which keeps it alive while the lock is released.
        // A moved-from deque has no promised content, hence the clear() after it.
        if (!s->queued.empty()) work.emplace_back(s, std::move(s->queued));
        s->queued.clear();
      }
      // A slow client can block a write; without the lock, broadcast() and open_stream() carry on
      // meanwhile.
      lock.unlock();
      for (auto& [s, frames] : work) {
        for (auto& f : frames) {
          if (s->failed) break;
          if (!s->writer->write_part(std::move(f))) s->failed = true;
        }
      }
      lock.lock();
      std::erase_if(streams, [](const auto& s) { return s->failed; });
    }
  }
};

BrowserPage::BrowserPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<BrowserPage>> BrowserPage::start(BrowserPageHost host) {
  if (!host.config) return base::err("no app to serve");
  auto impl = std::make_unique<Impl>();
  impl->host = std::move(host);
  unsigned char secret[24];
  if (!base::crypto::random_bytes(secret, sizeof secret)) return base::err("no randomness for the page token");
  // 24 random bytes become 48 hex digits, which need no escaping in an address or a cookie.
  impl->token = base::hex_lower(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
  base::http::ServerOptions options;
  // Ten seconds. write_loop() serves the streams in turn, so a write that drags on holds up the
  // streams behind it.
  options.write_timeout = std::chrono::milliseconds(10'000);
  // Port 0 lets the system pick a free port, which server->port() then reports.
  auto bound = base::http::Server::bind("127.0.0.1", 0, options);
  if (!bound) return base::err("page server: " + bound.error());
  impl->server = *bound;
  const PageCommandsConfig& api = impl->host.config->page_commands;
  std::string events(kEventStream);
  events.replace(events.find("%GLOBAL%"), 8, base::json::compact(api.global_name));
  // The event script looks up the global as it runs and gives up when it is missing, so it must
  // come last.
  impl->commands_script = page_commands_script(api, kTransport) + events;

  // The Impl keeps its heap address when its unique_ptr moves into the BrowserPage, so the threads
  // can hold a plain pointer; the destructor joins them before the Impl goes.
  Impl* raw = impl.get();
  for (int i = 0; i < 2; ++i) {
    auto t = base::JoinableThread::start(base::kMiB, [raw] { raw->serve_loop(); });
    if (!t) return base::err("page server: cannot start a thread");
    impl->threads.push_back(std::move(t));
  }
  auto writer = base::JoinableThread::start(base::kMiB, [raw] { raw->write_loop(); });
  if (!writer) return base::err("page server: cannot start a thread");
  impl->threads.push_back(std::move(writer));
  return std::unique_ptr<BrowserPage>(new BrowserPage(std::move(impl)));
}

BrowserPage::~BrowserPage() {
  if (!impl_) return;
  {
    // Set under the lock, so write_loop() cannot miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  // Closing makes recv() return null, which ends both serve loops; the joins below would wait
  // forever without it.
  impl_->server->close();
  for (auto& t : impl_->threads) t->join();
  {
    std::lock_guard lock(impl_->mu);
    // No thread uses the writers any more; they are released before the server shuts down.
    impl_->streams.clear();
  }
  impl_->server->shutdown();
}

std::string BrowserPage::launch_url() const {
  // The token is made once in start(), so this address stays valid as long as the page is served.
  return fmt::format("http://127.0.0.1:{}/?token={}", impl_->server->port(), impl_->token);
}

std::uint16_t BrowserPage::port() const { return impl_->server->port(); }

void BrowserPage::broadcast(const std::string& event, const nlohmann::json& payload) {
  impl_->broadcast(event, payload);
}

}  // namespace platform::shell::headless
