// bench/memory: the app's resident memory (RSS) under the loads that used to keep it, each beside
// the app's idle figure: its peak during the load and what it holds 10 s after the load left
// (aim: back within 16 MiB of idle). Figures:
//   healthz  a million /healthz requests on fresh connections (no engine page yet): the growth
//            per request after a warm-up of 100,000, and over the second half (aim: flat);
//   bodies   16 concurrent keyed 32 MiB POSTs that the engine page takes and holds before it
//            answers (aim: each body held once, and at most 256 MiB of bodies held at once: a
//            peak of about 8 bodies' worth above idle);
//   chunked  the same with chunked bodies (Transfer-Encoding: chunked, 1 MiB chunks), 8 and then
//            16 at once, beside 8 with Content-Length (aim: as length-framed bodies: the peak
//            within the budget and the buffers of the few bodies being read, and back within
//            16 MiB of idle);
//   answer   a 256 MiB answer in 4 MiB parts to a client that reads at once;
//   slow     1, then 4, clients that read a 64 x 4 MiB answer slowly for 3 s and leave.
// QB_BENCH_APP names another build of the app to measure.
// Usage: bench_memory [figures: a comma list of healthz, bodies, chunked, answer, slow; default all]
// (not run in CI)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/app_under_test.h"
#include "bench/common/loopback_http.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::StreamingClient;

constexpr auto kSettle = 10s;  // "10 s later"
constexpr std::size_t kBody = 32u << 20;

double mib(long kib) { return kib / 1024.0; }

// The app's RSS sampled every 10 ms while it lives: the peak seen.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid) : pid_(pid), peak_(bench::rss_kib(pid)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const long now = bench::rss_kib(pid_);
        long seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~PeakWatch() { stop(); }
  long stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void report(const char* name, long idle, long peak, long after, const std::string& more = {}) {
  std::printf("%-40s idle %6.1f MiB  peak %7.1f MiB  %2lld s later %6.1f MiB: %+6.1f MiB (aim: within 16 MiB)%s\n",
              name, mib(idle), mib(peak), static_cast<long long>(kSettle.count()), mib(after), mib(after - idle),
              after - idle <= 16 * 1024 ? "" : "  NOT met");
  if (!more.empty()) std::printf("%-40s %s\n", "", more.c_str());
  std::fflush(stdout);
}

long settled(pid_t pid) {
  std::this_thread::sleep_for(kSettle);
  return bench::rss_kib(pid);
}

// A million /healthz on fresh connections: RSS after the warm-up and at the end.
void healthz_figure(const bench::App& app, long idle) {
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  constexpr std::uint64_t kWarmUp = 100'000, kAll = 1'000'000;
  std::uint64_t done = 0, errors = 0, half = 0;
  long warm = 0, at_half = 0;
  std::string trail;
  while (done < kAll) {
    const auto r = bench::rate(app.api_port, request, false, 503, 2.0);
    done += r.ok;
    errors += r.errors;
    if (warm == 0 && done >= kWarmUp) warm = bench::rss_kib(app.child->pid);
    if (at_half == 0 && done >= kAll / 2) at_half = bench::rss_kib(app.child->pid), half = done;
    if (warm != 0) trail += fmt::format(" {:.1f}", mib(bench::rss_kib(app.child->pid)));
  }
  const long end = bench::rss_kib(app.child->pid);
  const auto per_request = [](long from, long to, std::uint64_t requests) {
    return (to - from) * 1024.0 / static_cast<double>(requests);
  };
  std::printf("%-40s idle %6.1f MiB  after %llu warm-up %6.1f MiB  after %llu %6.1f MiB: %+.2f B a request, "
              "%+.2f over the second half (aim: flat)%s\n%-40s MiB along the way:%s\n",
              "/healthz, Connection: close", mib(idle), static_cast<unsigned long long>(kWarmUp), mib(warm),
              static_cast<unsigned long long>(done), mib(end), per_request(warm, end, done - kWarmUp),
              per_request(at_half, end, done - half), errors ? fmt::format("  errors: {}", errors).c_str() : "", "",
              trail.c_str());
  std::fflush(stdout);
}

// The engine page that takes every job, acknowledges it and holds it until told to answer.
class HoldingPage {
 public:
  HoldingPage(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {
    poller_ = std::thread([this] {
      bench::PageConn conn(port_, token_);
      while (!stop_) {
        auto [status, body] = conn.request("GET", "/__qb/bridge/next?page=holder", "");
        if (status != 200) continue;
        // The ids only: the bodies are large, and "id" is a member no body's base64 can hold.
        nlohmann::json ids = nlohmann::json::array();
        for (std::size_t at = body.find("\"id\":"); at != std::string::npos; at = body.find("\"id\":", at + 1)) {
          ids.push_back(std::stoull(body.substr(at + 5, 20)));
        }
        if (ids.empty()) continue;
        conn.request("POST", "/__qb/bridge/ack", nlohmann::json{{"page", "holder"}, {"ids", ids}}.dump());
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& id : ids) held_.push_back(id.get<std::uint64_t>());
      }
    });
  }
  ~HoldingPage() {
    stop_ = true;
    poller_.join();
  }
  std::size_t held() {
    std::lock_guard<std::mutex> g(mu_);
    return held_.size();
  }
  // Answers every job held: 200 with an empty body.
  void answer_all() {
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard<std::mutex> g(mu_);
      ids.swap(held_);
    }
    bench::PageConn conn(port_, token_);
    for (const auto id : ids) {
      const std::string base = "/__qb/bridge/" + std::to_string(id);
      conn.request("POST", base + "/head", R"({"status":200,"headers":[]})");
      conn.request("POST", base + "/end", "");
    }
  }

 private:
  std::uint16_t port_;
  std::string token_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::uint64_t> held_;
  std::thread poller_;
};

// `count` clients post 32 MiB each at once, with Content-Length or chunked in 1 MiB chunks; the
// page takes them and holds them, then answers.
void bodies_figure(const bench::App& app, long idle, int count, bool chunked) {
  PeakWatch watch(app.child->pid);
  std::atomic<int> answered{0}, busy{0}, other{0};
  {
    HoldingPage page(app.page_port, app.token);
    constexpr std::size_t kChunk = 1u << 20;
    const std::string body(kBody, 'b');
    std::string framed;  // the chunked body's bytes on the wire
    if (chunked) {
      for (std::size_t at = 0; at < kBody; at += kChunk) {
        framed += fmt::format("{:x}\r\n", kChunk) + body.substr(at, kChunk) + "\r\n";
      }
      framed += "0\r\n\r\n";
    }
    const std::string framing =
        chunked ? std::string("Transfer-Encoding: chunked") : fmt::format("Content-Length: {}", kBody);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
      clients.emplace_back([&] {
        StreamingClient c(app.api_port,
                          fmt::format("POST /v1/hold HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                      "{}\r\nConnection: close\r\n\r\n",
                                      app.key, framing));
        c.send(chunked ? framed : body);
        int status = 0;
        (void)bench::payload_of(c, &status);
        (status == 200 ? answered : status == 503 ? busy : other)++;
      });
    }
    // The page holds what it took; once no more come for a while, it answers them all.
    std::size_t seen = 0;
    for (int quiet = 0; quiet < 20 && answered + busy + other < count;) {
      std::this_thread::sleep_for(100ms);
      const std::size_t now = page.held();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
      if (quiet == 20 || now == static_cast<std::size_t>(count)) {
        page.answer_all();
        quiet = 0;
      }
    }
    for (auto& t : clients) t.join();
  }
  const long peak = watch.stop();
  const long after = settled(app.child->pid);
  report(fmt::format("{} x 32 MiB {} bodies held by the page", count, chunked ? "chunked" : "length-framed").c_str(),
         idle, peak, after,
         fmt::format("the peak is {:.1f} bodies' worth above idle (aim: at most the 8 the 256 MiB budget holds "
                     "at once, plus what is being read); answered {}, busy {}, other {}",
                     mib(peak - idle) / (kBody >> 20), answered.load(), busy.load(), other.load()));
}

void answer_figure(const bench::App& app, long idle) {
  PeakWatch watch(app.child->pid);
  {
    bench::BenchPage page(app.page_port, app.token, 2, 64, 4u << 20);
    const auto got = bench::api_get(app.api_port, app.key, "/large");
    if (!got || *got != 256ull << 20) std::printf("  the answer was cut\n");
  }
  const long peak = watch.stop();
  report("256 MiB answer, 4 MiB parts", idle, peak, settled(app.child->pid));
}

void slow_figure(const bench::App& app, long idle, int readers) {
  PeakWatch watch(app.child->pid);
  {
    bench::BenchPage page(app.page_port, app.token, readers, 64, 4u << 20);
    std::vector<std::unique_ptr<StreamingClient>> slow;
    for (int i = 0; i < readers; ++i) {
      slow.push_back(std::make_unique<StreamingClient>(app.api_port, bench::api_request(app.key, "/large"),
                                                       "127.0.0.1", 16 * 1024));
    }
    for (int i = 0; i < 300; ++i) {  // 3 s at about 100 KiB/s each
      for (auto& c : slow) (void)c->read_available(1024);
      std::this_thread::sleep_for(10ms);
    }
  }
  const long peak = watch.stop();
  report(fmt::format("{} slow reader(s) of 64 x 4 MiB", readers).c_str(), idle, peak, settled(app.child->pid));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string figures = argc > 1 ? std::string(",") + argv[1] + "," : std::string();
  const auto wanted = [&](std::string_view figure) {
    return figures.empty() || figures.find(fmt::format(",{},", figure)) != std::string::npos;
  };
  if (bench::app_binary().empty()) {
    std::printf("bench/memory needs the built app\n");
    return 2;
  }
  char tmpl[] = "/tmp/qb-bench-memory-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path web = dir / "web";
  fs::create_directories(web);
  std::ofstream(web / "index.html") << "<head><!--QB_MAC_META--></head>";
  bench::App app = bench::start_app(dir / "home", web);
  if (app.page_port == 0 || app.key.empty() || app.token.empty()) {
    std::printf("the app did not start:\n%s\n", app.child->output().c_str());
    fs::remove_all(dir);
    return 1;
  }
  // Idle: started, a few requests of each kind answered, then left alone.
  for (int i = 0; i < 100; ++i) (void)bench::get_status(app.api_port, "/healthz");
  std::this_thread::sleep_for(kSettle);
  const long idle = bench::rss_kib(app.child->pid);
  std::printf("bench/memory: %u hardware threads; the app idles at %.1f MiB\n", std::thread::hardware_concurrency(),
              mib(idle));
  std::fflush(stdout);

  if (wanted("healthz")) healthz_figure(app, idle);
  if (wanted("bodies")) bodies_figure(app, idle, 16, false);
  if (wanted("chunked")) {
    bodies_figure(app, idle, 8, false);
    bodies_figure(app, idle, 8, true);
    bodies_figure(app, idle, 16, true);
  }
  if (wanted("answer")) answer_figure(app, idle);
  if (wanted("slow")) {
    slow_figure(app, idle, 1);
    slow_figure(app, idle, 4);
  }
  app.child.reset();
  fs::remove_all(dir);
  return 0;
}
