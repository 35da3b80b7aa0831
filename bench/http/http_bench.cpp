// bench/http: the app's HTTP core against nginx (Debian's nginx-light), both on loopback ports of
// their own in one run on this machine. Every figure is measured in windows that alternate between
// the app and nginx (ABAB...), and compared by the medians of those windows, so that the load of a
// shared machine falls on both alike. Beside each ratio: system calls and context switches per
// request (or part) of each side, counted by perf over every thread and process of the side,
// those that end during a window included. Figures and aims:
//   1. start-up to the first /healthz with a fresh HOME, no display (aim: median under 30 ms on a
//      quiet machine);
//   2. native /healthz with 64 clients, keep-alive (aim: 0.9 of nginx) and one connection per
//      request (aim: 0.5), against nginx `return` of the same body;
//   3. 64 concurrent small jobs through a fast stand-in engine page against nginx's close rate
//      (aim: 0.25, no errors);
//   4. a 256 MiB streamed answer in 64 KiB, 1 MiB and 4 MiB parts against nginx serving the file
//      (aims: 0.4, 0.7, 0.7 of nginx's throughput);
//   5. the app's memory after a 4 MiB-part stream to a slow client (aim: back within 16 MiB of
//      its idle RSS);
//   6. a flood of 2,100 connections (more than the cap), each pipelining 400 keyless requests with
//      a 2 KiB receive buffer and reading nothing: fresh keyed requests during it against the
//      same before it (aim: each answered within 1 s once the flood's answers have stalled for
//      the server's stall time), the app's threads and the answer bytes the system holds for it.
// QB_BENCH_APP names another build of the app to measure. QB_BENCH_REFERENCE_APP names a build of
// the app to measure figures 2 to 4 against in nginx's place, the same way (each with a stand-in
// engine page of its own): two builds A/B in one run. Figures 1, 5 and 6 need no nginx.
// Usage: bench_http [seconds per window, default 1] [windows per side, default 5] [figures]
//   figures: a comma list of start, keep, close, jobs, stream64, stream1m, stream4m, rss, flood
//   (default all)
// (not run in CI)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/app_under_test.h"
#include "bench/common/loopback_http.h"

namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;
using bench::App;
using bench::app_binary;
using bench::Child;
using bench::free_port;
using bench::get_status;
using bench::rate;
using bench::rss_kib;
using bench::start_app;
using bench::StreamingClient;

constexpr std::uint64_t kStreamBytes = 256ull << 20;
constexpr int kClients = 64;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The processes of a side: the app's one, or nginx's master and its workers.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out{root};
  std::ifstream children("/proc/" + std::to_string(root) + "/task/" + std::to_string(root) + "/children");
  for (pid_t c; children >> c;) out.push_back(c);
  return out;
}

// System calls and context switches of some processes while it lives: perf counts every thread,
// also those that start or end meanwhile.
struct Counts {
  double syscalls = 0, switches = 0;
  bool ok = false;
  Counts& operator+=(const Counts& o) {
    syscalls += o.syscalls, switches += o.switches, ok = ok || o.ok;
    return *this;
  }
};

class PerfCount {
 public:
  explicit PerfCount(const std::vector<pid_t>& pids) {
    char tmpl[] = "/tmp/qb-bench-perf-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    out_ = tmpl;
    std::string list;
    for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close_range(3, ~0U, 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("perf", "perf", "stat", "-x", ",", "-o", out_.c_str(), "-e", "raw_syscalls:sys_enter,context-switches",
               "-p", list.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // perf attaches in a moment; a window is long enough for that not to matter.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Counts stop() {
    Counts c;
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      std::ifstream in(out_);
      std::string line;
      while (std::getline(in, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos || line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        const double n = std::stod(line.substr(0, comma));
        if (line.find("raw_syscalls:sys_enter") != std::string::npos) c.syscalls = n, c.ok = true;
        if (line.find("context-switches") != std::string::npos) c.switches = n;
      }
      pid_ = -1;
    }
    std::remove(out_.c_str());
    return c;
  }
  ~PerfCount() { stop(); }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

std::string per(const Counts& c, double n) {
  if (!c.ok || n <= 0) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f syscalls, %.1f switches", c.syscalls / n, c.switches / n);
  return buf;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string healthz_request(bool keep_alive) {
  return std::string("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n") + (keep_alive ? "" : "Connection: close\r\n") +
         "\r\n";
}

// The app's native /healthz body while no engine page is connected, and what nginx answers.
const std::string kHealthBody =
    R"({"build":"m1-m4","engine":"corvantis","engine_ready":false,"message":"Quellbrook M1-M4 is running but its )"
    "engine has not connected yet \xE2\x80\x94 the engine runs in the app's window; it is starting, or the page was "
    R"(reloaded","server":"app","status":"starting"})";

struct Nginx {
  std::unique_ptr<Child> child;
  std::uint16_t port = 0;
};

Nginx start_nginx(const fs::path& dir, const fs::path& big_file) {
  Nginx n;
  n.port = free_port();
  fs::create_directories(dir / "logs");
  fs::create_directories(dir / "tmp");
  std::string body;  // in nginx's single quotes
  for (char c : kHealthBody) {
    if (c == '\'' || c == '\\') body.push_back('\\');
    body.push_back(c);
  }
  std::ofstream conf(dir / "nginx.conf");
  conf << "daemon off;\nmaster_process on;\nworker_processes auto;\n";
  if (::geteuid() == 0) conf << "user root;\n";
  conf << "pid " << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "logs/error.log").string() << ";\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 1000000;\n"
       << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
       << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
       << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
       << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
       << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
       << "  server {\n    listen 127.0.0.1:" << n.port << ";\n"
       << "    location = /healthz { default_type \"application/json; charset=utf-8\"; return 503 '" << body << "'; }\n"
       << "    location = /big.bin { alias " << big_file.string() << "; }\n  }\n}\n";
  conf.close();
  n.child = std::make_unique<Child>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()},
      std::map<std::string, std::string>{}, dir / "nginx.out", SIGTERM);
  for (int i = 0; i < 500 && get_status(n.port, "/healthz") != 503; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return n;
}

// Start-up to the first answered /healthz, from the moment the program is started.
std::vector<double> startup_ms(const fs::path& home, const fs::path& web, int runs) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(home);
    fs::create_directories(home);
    const std::uint16_t port = free_port();
    const auto t = Clock::now();
    Child c({app_binary()},
            {{"HOME", home.string()}, {"QB_MAC_RUNTIME_PORT", std::to_string(port)}, {"QB_MAC_WEB_ROOT", web.string()}},
            home / "app.out");
    while (get_status(port, "/healthz") != 503) {
      if (seconds_since(t) > 10) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // leave the cores to the app
    }
    out.push_back(seconds_since(t) * 1000);
  }
  std::sort(out.begin(), out.end());
  return out;
}

double fetch_seconds(std::uint16_t port, const std::string& key, const std::string& path, std::uint64_t want) {
  const auto t = Clock::now();
  auto got = bench::api_get(port, key, path);
  const double s = seconds_since(t);
  if (!got || *got != want) {
    std::printf("  FAILED: %llu of %llu bytes\n", got ? static_cast<unsigned long long>(*got) : 0ull,
                static_cast<unsigned long long>(want));
    return 0;
  }
  return s;
}

// One figure measured in alternating windows: `measure(app)` runs one window of a side and says
// how many requests (or parts) it served and its rate. Prints the medians, their ratio, the spread
// of the pairs' ratios and each side's system calls and switches per request.
struct Side {
  std::vector<double> rates;
  double served = 0;
  Counts counts;
};
struct Measured {
  double served = 0, rate = 0;
  std::uint64_t errors = 0;
};

// The reference side's name in the figures: "nginx", or "ref" for another build of the app.
const char* g_reference = "nginx";

template <class Measure>
double interleaved(const char* name, const char* unit, double aim, int windows, const std::vector<pid_t>& app_pids,
                   const std::vector<pid_t>& ref_pids, Measure measure) {
  Side app, ref;
  std::uint64_t errors = 0;
  std::vector<double> pair_ratios;
  for (int w = 0; w < windows; ++w) {
    double rates[2] = {0, 0};
    for (const bool is_app : {w % 2 == 0, w % 2 != 0}) {  // ABBA...: neither side always goes first
      Side& side = is_app ? app : ref;
      PerfCount perf(is_app ? app_pids : ref_pids);
      const Measured m = measure(is_app);
      side.counts += perf.stop();
      side.rates.push_back(m.rate);
      side.served += m.served;
      if (is_app) errors += m.errors;
      rates[is_app ? 0 : 1] = m.rate;
    }
    if (rates[1] > 0) pair_ratios.push_back(rates[0] / rates[1]);
  }
  const double ratio = median(ref.rates) > 0 ? median(app.rates) / median(ref.rates) : 0;
  std::sort(pair_ratios.begin(), pair_ratios.end());
  std::printf("%-34s app %9.0f %s  %s %9.0f %s  ratio %.2f (aim %.2f%s; windows %.2f..%.2f)%s\n"
              "%-34s   per %s: app %s | %s %s\n",
              name, median(app.rates), unit, g_reference, median(ref.rates), unit, ratio, aim,
              ratio >= aim ? ", met" : ", NOT met",
              pair_ratios.empty() ? 0 : pair_ratios.front(), pair_ratios.empty() ? 0 : pair_ratios.back(),
              errors ? fmt::format("  app errors: {}", errors).c_str() : "", "",
              std::string(unit).find("MiB") != std::string::npos ? "part" : "request", per(app.counts, app.served).c_str(),
              g_reference, per(ref.counts, ref.served).c_str());
  std::fflush(stdout);
  return ratio;
}

long app_threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return 0;
}

// Bytes written to the sockets of the server at `port` that their clients have not acknowledged
// (the kernel's send queues), summed over IPv4 and IPv6.
std::uint64_t held_for_clients(std::uint16_t port) {
  std::uint64_t sum = 0;
  const std::string local = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, remote_address, state, queues;
      fields >> slot >> local_address >> remote_address >> state >> queues;
      if (!local_address.ends_with(local)) continue;
      sum += std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    }
  }
  return sum;
}

// Figure 6: fresh keyed requests (answered natively, 503 without an engine page) before and during
// a flood of pipelining clients that never read.
void flood_figure(const App& app) {
  constexpr int kFlood = 2100, kPipelined = 400;
  constexpr auto kEvery = std::chrono::milliseconds(250);
  constexpr auto kFor = std::chrono::seconds(15);
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  const std::string fresh = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + app.key +
                            "\r\nConnection: close\r\n\r\n";
  // The time a fresh request took, or nothing when it got no answer.
  const auto ask = [&]() -> std::optional<double> {
    const auto t = Clock::now();
    const auto got = testsupport::http_exchange("127.0.0.1", app.api_port, fresh, false, std::chrono::seconds(5));
    if (!got || got->status != 503) return std::nullopt;
    return seconds_since(t) * 1000;
  };
  std::vector<double> quiet;
  for (int i = 0; i < 20; ++i) {
    if (auto ms = ask()) quiet.push_back(*ms);
  }
  const long idle_threads = app_threads(app.child->pid);
  const long idle_rss = rss_kib(app.child->pid);
  long peak_rss = idle_rss;
  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<StreamingClient>> flood;
  flood.reserve(kFlood);
  const auto start = Clock::now();
  std::thread opener([&] {
    for (int i = 0; i < kFlood; ++i) flood.push_back(std::make_unique<StreamingClient>(app.api_port, requests, "127.0.0.1", 2048));
  });
  std::vector<double> answered;
  int asked = 0;
  double last_unanswered_s = -1, slowest = 0;
  long peak_threads = idle_threads;
  std::uint64_t peak_held = 0;
  while (Clock::now() - start < kFor) {
    const double at = seconds_since(start);
    ++asked;
    if (auto ms = ask()) {
      answered.push_back(*ms);
      slowest = std::max(slowest, *ms);
    } else {
      last_unanswered_s = at;
    }
    peak_threads = std::max(peak_threads, app_threads(app.child->pid));
    peak_rss = std::max(peak_rss, rss_kib(app.child->pid));
    peak_held = std::max(peak_held, held_for_clients(app.api_port));
    std::this_thread::sleep_until(start + kEvery * asked);
  }
  opener.join();
  flood.clear();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("%-34s fresh keyed requests answered %zu of %d, median %.1f ms (quiet %.1f ms), slowest %.1f ms; "
              "last unanswered %.1f s into it\n"
              "%-34s   app threads idle %ld, peak %ld, %ld after; RSS idle %ld MiB, peak %ld MiB; answer bytes held "
              "for clients: peak %.1f MiB\n",
              "flood of pipelining non-readers", answered.size(), asked, median(answered), median(quiet), slowest,
              last_unanswered_s, "", idle_threads, peak_threads, app_threads(app.child->pid), idle_rss >> 10,
              peak_rss >> 10, peak_held / 1048576.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 1.0;
  const int windows = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::string figures = argc > 3 ? std::string(",") + argv[3] + "," : std::string();
  const auto wanted = [&](std::string_view figure) {
    return figures.empty() || figures.find(fmt::format(",{},", figure)) != std::string::npos;
  };
  ::signal(SIGPIPE, SIG_IGN);
  const std::string reference = bench::reference_app_binary();
  if (!reference.empty()) g_reference = "ref";
  const bool needs_reference = wanted("keep") || wanted("close") || wanted("jobs") || wanted("stream64") ||
                               wanted("stream1m") || wanted("stream4m");
  const bool needs_nginx = needs_reference && reference.empty();
  if (needs_nginx && ::access("/usr/sbin/nginx", X_OK) != 0) {
    // The reference server comes from Debian, installed here rather than by setup: CI never runs this.
    std::printf("bench/http: installing nginx-light for the reference figures\n");
    std::fflush(stdout);
    (void)std::system("apt-get -o DPkg::Lock::Timeout=300 install -y -q nginx-light >/dev/null");
  }
  if (app_binary().empty() || (needs_nginx && ::access("/usr/sbin/nginx", X_OK) != 0)) {
    std::printf("bench/http needs the built app and nginx (apt-get install nginx-light)\n");
    return 2;
  }
  char tmpl[] = "/tmp/qb-bench-http-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const fs::path web = dir / "web";
  fs::create_directories(web);
  std::ofstream(web / "index.html") << "<head><!--QB_MAC_META--></head>";
  std::printf("bench/http: %u hardware threads, load %s; %d windows of %.1f s per side and figure; %d clients\n",
              std::thread::hardware_concurrency(), [] {
                std::ifstream l("/proc/loadavg");
                static std::string t;
                std::getline(l, t);
                return t.substr(0, t.find(' '));
              }().c_str(),
              windows, seconds, kClients);

  // 1. Start-up without a display, each with a fresh HOME.
  if (wanted("start")) {
    const auto starts = startup_ms(dir / "home-start", web, 9);
    std::printf("%-34s median %.1f ms (min %.1f, max %.1f; aim: 30 ms on a quiet machine)\n",
                "start to first /healthz", starts[starts.size() / 2], starts.front(), starts.back());
  }

  // nginx's file is written after the start-up figure: the app's first start syncs its new key
  // files, and on a file system that orders data before metadata those syncs would wait for
  // 256 MiB of unwritten file.
  const fs::path big = dir / "big.bin";
  if (needs_nginx) {
    std::ofstream f(big, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (std::uint64_t i = 0; i < kStreamBytes / block.size(); ++i) f.write(block.data(), block.size());
  }
  Nginx nginx = needs_nginx ? start_nginx(dir / "nginx", big) : Nginx{};
  App app = start_app(dir / "home", web);
  App ref_app = needs_reference && !reference.empty() ? start_app(dir / "home-ref", web, reference) : App{};
  for (const App* a : {&app, &ref_app}) {
    if (a->child && (a->page_port == 0 || a->key.empty() || a->token.empty())) {
      std::printf("the app did not start:\n%s\n", a->child->output().c_str());
      fs::remove_all(dir);
      return 1;
    }
  }
  const std::vector<pid_t> app_pids{app.child->pid};
  const std::vector<pid_t> nginx_pids = ref_app.child ? std::vector<pid_t>{ref_app.child->pid}
                                        : needs_nginx ? process_tree(nginx.child->pid)
                                                      : std::vector<pid_t>{};
  // The reference side's Runtime API: nginx's port, or the other build's.
  const std::uint16_t ref_port = ref_app.child ? ref_app.api_port : nginx.port;

  // 2. Native /healthz against nginx's return of the same body (or the other build's).
  for (const bool keep : {true, false}) {
    if (!wanted(keep ? "keep" : "close")) continue;
    interleaved(keep ? "/healthz keep-alive, 64 clients" : "/healthz Connection: close", "/s", keep ? 0.9 : 0.5,
                windows, app_pids, nginx_pids, [&](bool is_app) {
                  const auto r = rate(is_app ? app.api_port : ref_port, healthz_request(keep), keep, 503, seconds);
                  return Measured{static_cast<double>(r.ok), r.per_second, r.errors};
                });
  }

  // 3 and 4 with the stand-in engine page connected (to each build of the app).
  const auto wait_engine = [&] {
    for (const App* a : {&app, &ref_app}) {
      for (int i = 0; a->child && i < 500 && get_status(a->api_port, "/healthz") == 503; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  };
  const auto ref_page = [&](std::size_t workers, std::size_t large_parts, std::size_t part_bytes) {
    return ref_app.child ? std::make_unique<bench::BenchPage>(ref_app.page_port, ref_app.token, workers, large_parts,
                                                              part_bytes)
                         : nullptr;
  };
  const auto job_request = [](const App& a) {
    return "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + a.key +
           "\r\nConnection: close\r\n\r\n";
  };
  if (wanted("jobs")) {
    bench::BenchPage page(app.page_port, app.token, kClients, 0);
    const auto other = ref_page(kClients, 0, 1 << 20);
    wait_engine();
    interleaved("64 concurrent small jobs", "/s", 0.25, windows, app_pids, nginx_pids, [&](bool is_app) {
      const auto r = is_app          ? rate(app.api_port, job_request(app), false, 200, seconds)
                     : ref_app.child ? rate(ref_app.api_port, job_request(ref_app), false, 200, seconds)
                                     : rate(nginx.port, healthz_request(false), false, 503, seconds);
      return Measured{static_cast<double>(r.ok), r.per_second, r.errors};
    });
  }
  for (const std::size_t part : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{4} << 20}) {
    if (!wanted(part < (1u << 20) ? "stream64" : part == (1u << 20) ? "stream1m" : "stream4m")) continue;
    bench::BenchPage page(app.page_port, app.token, 2, kStreamBytes / part, part);
    const auto other = ref_page(2, kStreamBytes / part, part);
    wait_engine();
    const std::string name = fmt::format("256 MiB stream, {} KiB parts", part >> 10);
    const double parts = static_cast<double>(kStreamBytes / part);
    interleaved(name.c_str(), "MiB/s", part == (std::size_t{64} << 10) ? 0.4 : 0.7, windows, app_pids, nginx_pids,
                [&](bool is_app) {
                  const double s = is_app          ? fetch_seconds(app.api_port, app.key, "/large", kStreamBytes)
                                   : ref_app.child ? fetch_seconds(ref_app.api_port, ref_app.key, "/large", kStreamBytes)
                                                   : fetch_seconds(nginx.port, "-", "/big.bin", kStreamBytes);
                  // nginx sends the file in one piece: its figures are per the app's part size too.
                  return Measured{parts, s > 0 ? 256 / s : 0, s > 0 ? 0u : 1u};
                });
  }

  // 5. Memory: a client that reads slowly while 4 MiB parts come, then leaves.
  if (wanted("rss")) {
    const long idle = rss_kib(app.child->pid);
    long peak = idle;
    {
      bench::BenchPage page(app.page_port, app.token, 2, kStreamBytes / (4 << 20), 4 << 20);
      wait_engine();
      StreamingClient slow(app.api_port, bench::api_request(app.key, "/large"), "127.0.0.1", 16 * 1024);
      for (int i = 0; i < 300; ++i) {  // 3 s at about 100 KiB/s
        (void)slow.read_available(1024);
        peak = std::max(peak, rss_kib(app.child->pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = rss_kib(app.child->pid);
    std::printf("%-34s idle %ld MiB, peak %ld MiB while a slow client read, %ld MiB after it left: %+.1f MiB "
                "(aim: within 16 MiB)\n",
                "RSS, 4 MiB parts to a slow client", idle >> 10, peak >> 10, after >> 10, (after - idle) / 1024.0);
  }
  if (wanted("flood")) flood_figure(app);
  app.child.reset();
  ref_app.child.reset();
  nginx.child.reset();
  fs::remove_all(dir);
  return 0;
}
