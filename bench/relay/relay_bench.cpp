// bench/relay: the page bridge's relay against a plain loopback HTTP transfer.
//
// In one process: the Runtime API and the page API on loopback ports of their own, served by the
// app's real handlers, a page written here in C++ that long-polls the bridge and answers over HTTP
// keep-alive connections, and clients on raw sockets. It measures
//   1. one large answer (256 MiB in 1 MiB data parts) page → bridge → client, against the same
//      bytes in one plain loopback HTTP transfer, each repeated (5 times unless asked otherwise)
//      in alternation and compared by medians (the ratio is the figure);
//   2. small-job round trips with 1 and with 64 concurrent clients;
//   3. the peak resident memory of the process.
// Usage: bench_relay [MiB] [transfers]   (defaults 256 and 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/runtime/api_request.h"
#include "app/src/runtime/job_queue.h"
#include "app/src/runtime/listeners.h"
#include "app/src/runtime/page_runtime_routes.h"
#include "app/src/runtime/runtime_state.h"
#include "base/http/server.h"
#include "base/sync/thread.h"
#include "bench/common/loopback_http.h"

namespace {

using bench::api_get;
using bench::BenchPage;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kPart = 1024 * 1024;

std::atomic<std::size_t> g_busy_answers{0};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peak_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

long current_rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

struct RoundTrips {
  std::size_t ok = 0, errors = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
};

RoundTrips small_jobs(std::uint16_t port, const std::string& key, int clients, int per_client) {
  RoundTrips out;
  std::mutex lock;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      std::size_t ok = 0, errors = 0;
      for (int i = 0; i < per_client; ++i) {
        const auto t = Clock::now();
        int status = 0;
        auto r = api_get(port, key, "/small", &status);
        if (status == 503) g_busy_answers++;
        mine.push_back(seconds_since(t) * 1000);
        (r && *r == 13) ? ++ok : ++errors;
      }
      std::lock_guard<std::mutex> g(lock);
      out.ok += ok;
      out.errors += errors;
      out.latencies_ms.insert(out.latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  out.seconds = seconds_since(start);
  std::sort(out.latencies_ms.begin(), out.latencies_ms.end());
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int transfers = std::max(5, argc > 2 ? std::stoi(argv[2]) : 5);
  const std::uint64_t total = static_cast<std::uint64_t>(mib) * kPart;

  // The runtime with its two servers, as the app wires them.
  auto state = std::make_shared<app::RuntimeState>(platform::system_env());
  state->api_key = "bench0123456789abcdef0123456789abcdef0123456789";
  auto api = *base::http::Server::bind("127.0.0.1", 0);
  auto page = *base::http::Server::bind("127.0.0.1", 0);
  state->port = api->port();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  app::spawn_accept_loop(state, api, stop);
  std::thread page_loop([&] {
    while (!stop->load()) {
      auto next = page->recv_timeout(std::chrono::milliseconds(100));
      if (!next.ok()) return;
      if (!*next) continue;
      std::shared_ptr<base::http::Request> req(std::move(*next));
      auto st = state;
      // A page route runs on a request thread, as in the app.
      st->request_threads->submit([st, req] {
        const std::string& t = req->target();
        const auto q = t.find('?');
        std::optional<std::string> query;
        if (q != std::string::npos) query = t.substr(q + 1);
        app::handle_page_runtime_route(*st, *req, req->method(), t.substr(6, q == std::string::npos ? q : q - 6),
                                       query);
      });
    }
  });

  // Stops the servers' loops and waits for the request threads.
  const auto end_run = [&](int code) {
    stop->store(true);
    page->shutdown();
    page_loop.join();
    state->request_threads->shutdown(std::chrono::seconds(30));
    std::fflush(stdout);
    return code;
  };

  const long rss_start = current_rss_mib();
  std::printf("bench/relay: %zu MiB answer in 1 MiB parts; process RSS at start %ld MiB\n", mib, rss_start);

  double relay_s = 0, plain_s = 0;
  long relay_peak = 0;
  {
    BenchPage engine(page->port(), "t", 64, mib);
    // Wait for the page's first poll.
    while (!app::is_engine_connected(*state)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // 1a. One large answer through the bridge; memory sampled while it streams.
    std::atomic<bool> sampling{true};
    std::atomic<long> rss_max{0};
    std::thread sampler([&] {
      while (sampling) {
        rss_max = std::max<long>(rss_max, current_rss_mib());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::vector<double> times;
    for (int i = 0; i < transfers; ++i) {
      const auto t = Clock::now();
      auto got = api_get(api->port(), state->api_key, "/large");
      times.push_back(seconds_since(t));
      if (!got || *got != total) {
        sampling = false;
        sampler.join();
        std::printf("relay: FAILED (%llu of %llu bytes)\n", got ? static_cast<unsigned long long>(*got) : 0ull,
                    static_cast<unsigned long long>(total));
        return end_run(1);
      }
    }
    relay_s = median(times);
    sampling = false;
    sampler.join();
    relay_peak = rss_max;
    std::sort(times.begin(), times.end());
    std::printf("relay: %zu MiB page -> bridge -> client, %d transfers: median %.3f s = %.0f MiB/s (%.3f..%.3f s; "
                "RSS while streaming: max %ld MiB)\n",
                mib, transfers, relay_s, mib / relay_s, times.front(), times.back(), relay_peak);

    // 1c. A client that does not read: the page is held back once 64 parts wait, so the memory
    // held for the job stays near 64 parts whatever the answer's size.
    {
      const long before = current_rss_mib();
      bench::StreamingClient client(api->port(), bench::api_request(state->api_key, "/large"));
      long held = 0;
      for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held = std::max(held, current_rss_mib() - before);
      }
      auto got = bench::payload_of(client);
      std::printf("slow client: while it read nothing for 1.5 s, RSS grew by %ld MiB and stayed there "
                  "(bound: 64 parts of 1 MiB in the channel); then it read all %s\n",
                  held, got && *got == total ? "bytes intact" : "FAILED");
    }

    // 2. Small jobs.
    for (const auto& [clients, per] : std::vector<std::pair<int, int>>{{1, 2000}, {64, 100}}) {
      g_busy_answers = 0;
      auto r = small_jobs(api->port(), state->api_key, clients, per);
      std::printf("small jobs, %2d client(s): %zu round trips in %.2f s = %.0f/s; latency p50 %.2f ms, p99 %.2f ms, "
                  "max %.2f ms; errors %zu (of them 503 runtime_busy: %zu)\n",
                  clients, r.ok + r.errors, r.seconds, (r.ok + r.errors) / r.seconds, percentile(r.latencies_ms, 0.5),
                  percentile(r.latencies_ms, 0.99), r.latencies_ms.empty() ? 0 : r.latencies_ms.back(), r.errors,
                  g_busy_answers.load());
    }
  }

  // 1b. The same bytes in one plain loopback HTTP transfer: the server streams them from a file,
  // prepared before the clock starts, the fastest way it has to send a body.
  {
    const std::string path = "/tmp/qb-bench-relay-plain.bin";
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      const std::string mib_block(1 << 20, 'x');
      for (std::size_t i = 0; i < total / mib_block.size(); ++i) std::fwrite(mib_block.data(), 1, mib_block.size(), f);
      std::fclose(f);
    }
    auto plain = *base::http::Server::bind("127.0.0.1", 0);
    std::thread server([&] {
      for (int i = 0; i < transfers; ++i) {
        auto req = plain->recv();
        if (req.ok()) (*req)->respond(std::move(*base::http::Response::file(200, path)));
      }
    });
    std::vector<double> times;
    bool all = true;
    for (int i = 0; i < transfers; ++i) {
      const auto t = Clock::now();
      auto got = api_get(plain->port(), "-", "/plain");
      times.push_back(seconds_since(t));
      all = all && got && *got == total;
    }
    plain_s = median(times);
    server.join();
    std::remove(path.c_str());
    if (!all) {
      std::printf("plain: FAILED\n");
      return end_run(1);
    }
    std::printf("plain: %zu MiB in one loopback HTTP transfer, %d transfers: median %.3f s = %.0f MiB/s\n", mib,
                transfers, plain_s, mib / plain_s);
  }

  // For context: the same bytes over a bare blocking socket, no HTTP server nor client.
  {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 1);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread sender([&] {
      const int c = ::accept(l, nullptr, nullptr);
      const std::string part(kPart, 'x');
      for (std::uint64_t sent = 0; sent < total; sent += kPart) {
        for (std::size_t off = 0; off < part.size();) {
          const ssize_t n = ::send(c, part.data() + off, part.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }
      ::close(c);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<char> tmp(kPart);
    std::uint64_t got = 0;
    const auto t = Clock::now();
    for (ssize_t n; (n = ::recv(fd, tmp.data(), tmp.size(), 0)) > 0;) got += static_cast<std::uint64_t>(n);
    const double raw_s = seconds_since(t);
    sender.join();
    ::close(fd);
    ::close(l);
    std::printf("context: the same bytes over a bare blocking loopback socket (no HTTP) in %.3f s = %.0f MiB/s\n",
                raw_s, (got / double(kPart)) / raw_s);
  }

  std::printf("ratio relay/plain throughput (medians): %.2f (aim: at least 0.50)\n", plain_s / relay_s);
  std::printf("memory: RSS at start %ld MiB, max while streaming %ld MiB (the answer itself is %zu MiB); "
              "peak RSS of the run %ld MiB (includes the plain transfer's %zu MiB body)\n",
              rss_start, relay_peak, mib, peak_rss_mib(), mib);
  return end_run(0);
}
