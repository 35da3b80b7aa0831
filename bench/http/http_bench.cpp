// bench/http: the app's HTTP core against nginx (Debian's nginx-light), both on loopback ports of
// their own in one run on this machine. Prints each figure with its ratio to the reference:
//   1. start-up to the first /healthz without a display (aim: under 30 ms);
//   2. native /healthz, keep-alive and one connection per request, vs nginx `return` of the same
//      body (aim: at least 0.5 of nginx's requests per second);
//   3. 64 concurrent small chat jobs through a fast stand-in engine page vs the native route with
//      one connection per request (aim: at least 0.3, no errors);
//   4. a 256 MiB streamed answer in 64 KiB, 1 MiB and 4 MiB parts vs nginx serving the file
//      (aim: at least 0.5 of nginx's throughput), best of three turns each.
// Beside each figure: the app's CPU time and context switches per request or part, which the
// load of a shared machine barely moves. QB_BENCH_APP names another build of the app to measure.
// Usage: bench_http [seconds per rate figure, default 3]   (not run in CI)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "bench/common/loopback_http.h"

#ifndef QB_APP_BINARY
#define QB_APP_BINARY ""
#endif

namespace {

namespace fs = std::filesystem;

// The app under test: the build's, or another build's (QB_BENCH_APP) to compare two builds.
std::string app_binary() {
  const char* other = std::getenv("QB_BENCH_APP");
  return other && *other ? other : QB_APP_BINARY;
}
using Clock = std::chrono::steady_clock;
using bench::free_port;
using bench::StreamingClient;

constexpr std::uint64_t kStreamBytes = 256ull << 20;
constexpr int kClients = 64;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What a process has used so far: CPU time (all its threads, ended ones too) and context
// switches (its live threads). Load on the machine stretches wall-clock figures; these barely move.
struct Usage {
  double cpu_ms = 0;
  std::uint64_t switches = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
      }
      u.cpu_ms = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        u.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return u;
}

Usage operator-(const Usage& a, const Usage& b) { return {a.cpu_ms - b.cpu_ms, a.switches - b.switches}; }

// A child process with its output in a file.
struct Child {
  pid_t pid = -1;
  fs::path out;
  // `stop`: the signal that ends it with everything it started (nginx's master ends its workers
  // on SIGTERM; after SIGKILL they would live on).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, fs::path output,
        int stop = SIGKILL)
      : out(std::move(output)), stop_signal(stop) {
    pid = ::fork();
    if (pid == 0) {
      // Nothing of the bench's own descriptors (a lock it was started under, say) outlives it.
      ::close_range(3, ~0U, 0);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      FILE* f = std::fopen(out.c_str(), "w");
      if (f) {
        ::dup2(fileno(f), 1);
        ::dup2(fileno(f), 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, stop_signal);
      ::waitpid(pid, nullptr, 0);
    }
  }
  int stop_signal;
  std::string output() const {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// One request on a fresh connection; the status (0: no answer).
int get_status(std::uint16_t port, const std::string& path) {
  const auto r = testsupport::http_exchange("127.0.0.1", port, testsupport::build_request("GET", path, "127.0.0.1"));
  return r ? r->status : 0;
}

struct Rate {
  double per_second = 0;
  std::uint64_t ok = 0, errors = 0;
};

// `clients` threads, each asking for `request` again and again for `seconds`: on one kept
// connection (keep_alive) or a new connection each time. An answer counts when its status is
// `status`.
Rate rate(std::uint16_t port, const std::string& request, bool keep_alive, int status, double seconds,
          int clients = kClients) {
  std::atomic<std::uint64_t> ok{0}, errors{0};
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::unique_ptr<StreamingClient> conn;
      while (Clock::now() < until) {
        if (!conn) conn = std::make_unique<StreamingClient>(port, "");
        if (!conn->connected() || !conn->send(request)) {
          ++errors;
          conn.reset();
          continue;
        }
        int st = 0;
        (void)bench::payload_of(*conn, &st);
        (st == status ? ok : errors)++;
        if (!keep_alive || st != status) conn.reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  return {ok / seconds, ok, errors};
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

struct App {
  std::unique_ptr<Child> child;
  std::uint16_t api_port = 0, page_port = 0;
  std::string key, token;
};

App start_app(const fs::path& home, const fs::path& web) {
  App a;
  fs::create_directories(home);
  a.api_port = free_port();
  a.child = std::make_unique<Child>(
      std::vector<std::string>{app_binary()},
      std::map<std::string, std::string>{{"HOME", home.string()},
                                         {"QB_MAC_RUNTIME_PORT", std::to_string(a.api_port)},
                                         {"QB_MAC_WEB_ROOT", web.string()}},
      home / "app.out");
  std::smatch m;
  for (int i = 0; i < 1000; ++i) {
    const std::string out = a.child->output();
    if (std::regex_search(out, m, std::regex("serving .* on http://127\\.0\\.0\\.1:([0-9]+)/")) &&
        get_status(a.api_port, "/healthz") == 503) {
      a.page_port = static_cast<std::uint16_t>(std::stoi(m[1]));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream key(home / "Library/Application Support/com.corvantis.quellbrook-m1-m4/runtime-token");
  std::getline(key, a.key);
  const auto page = testsupport::http_exchange(
      "127.0.0.1", a.page_port, testsupport::build_request("GET", "/", "127.0.0.1:" + std::to_string(a.page_port)));
  const std::string html = page ? page->body : std::string();
  if (std::regex_search(html, m, std::regex("qb-mac-token\" content=\"([0-9a-f]{32})\""))) a.token = m[1];
  return a;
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

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  ::signal(SIGPIPE, SIG_IGN);
  if (::access("/usr/sbin/nginx", X_OK) != 0) {
    // The reference server comes from Debian, installed here rather than by setup: CI never runs this.
    std::printf("bench/http: installing nginx-light for the reference figures\n");
    std::fflush(stdout);
    (void)std::system("apt-get -o DPkg::Lock::Timeout=300 install -y -q nginx-light >/dev/null");
  }
  if (app_binary().empty() || ::access("/usr/sbin/nginx", X_OK) != 0) {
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
  const fs::path big = dir / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (std::uint64_t i = 0; i < kStreamBytes / block.size(); ++i) f.write(block.data(), block.size());
  }
  std::printf("bench/http: %u hardware threads; %.1f s per rate figure; %d clients\n",
              std::thread::hardware_concurrency(), seconds, kClients);

  // 1. Start-up without a display.
  const auto starts = startup_ms(dir / "home-start", web, 9);
  std::printf("start-up to the first /healthz (no display): median %.1f ms, best %.1f ms (aim: under 30 ms)\n",
              starts[starts.size() / 2], starts.front());

  Nginx nginx = start_nginx(dir / "nginx", big);
  App app = start_app(dir / "home", web);
  if (app.page_port == 0 || app.key.empty() || app.token.empty()) {
    std::printf("the app did not start:\n%s\n", app.child->output().c_str());
    fs::remove_all(dir);
    return 1;
  }

  // 2. Native /healthz against nginx's return of the same body.
  Rate native_close{};
  for (const bool keep : {true, false}) {
    const auto ref = rate(nginx.port, healthz_request(keep), keep, 503, seconds);
    const Usage before = usage_of(app.child->pid);
    const auto ours = rate(app.api_port, healthz_request(keep), keep, 503, seconds);
    const Usage used = usage_of(app.child->pid) - before;
    if (!keep) native_close = ours;
    const double n = static_cast<double>(std::max<std::uint64_t>(ours.ok, 1));
    std::printf("/healthz %-10s app %8.0f/s (errors %llu)  nginx %8.0f/s (errors %llu)  ratio %.2f (aim: 0.5)"
                "  [app: %.1f us CPU, %.2f switches per request]\n",
                keep ? "keep-alive" : "close", ours.per_second, static_cast<unsigned long long>(ours.errors),
                ref.per_second, static_cast<unsigned long long>(ref.errors), ours.per_second / ref.per_second,
                used.cpu_ms * 1000 / n, static_cast<double>(used.switches) / n);
  }

  // 3 and 4 with the stand-in engine page connected.
  {
    bench::BenchPage page(app.page_port, app.token, kClients, 0);
    for (int i = 0; i < 500 && get_status(app.api_port, "/healthz") == 503; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string job = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + app.key +
                            "\r\nConnection: close\r\n\r\n";
    const Usage before = usage_of(app.child->pid);
    const auto jobs = rate(app.api_port, job, false, 200, seconds);
    const Usage used = usage_of(app.child->pid) - before;
    const double n = static_cast<double>(std::max<std::uint64_t>(jobs.ok, 1));
    std::printf("64 concurrent small jobs: %8.0f/s (errors %llu)  native /healthz (close) %8.0f/s  ratio %.2f "
                "(aim: 0.3, no errors)  [app: %.1f us CPU, %.2f switches per job]\n",
                jobs.per_second, static_cast<unsigned long long>(jobs.errors), native_close.per_second,
                jobs.per_second / native_close.per_second, used.cpu_ms * 1000 / n,
                static_cast<double>(used.switches) / n);
  }
  // Each streamed figure is the best of three, each beside a fetch of nginx's file, whose best
  // is the reference: one slow turn of a busy machine does not decide a figure.
  constexpr int kTurns = 3;
  double file_s = 0;
  for (const std::size_t part : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{4} << 20}) {
    bench::BenchPage page(app.page_port, app.token, 2, kStreamBytes / part, part);
    for (int i = 0; i < 500 && get_status(app.api_port, "/healthz") == 503; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double best = 0;
    Usage used_best{};
    for (int turn = 0; turn < kTurns; ++turn) {
      const double f = fetch_seconds(nginx.port, "-", "/big.bin", kStreamBytes);
      if (f > 0 && (file_s == 0 || f < file_s)) file_s = f;
      const Usage before = usage_of(app.child->pid);
      const double s = fetch_seconds(app.api_port, app.key, "/large", kStreamBytes);
      const Usage used = usage_of(app.child->pid) - before;
      if (s > 0 && (best == 0 || s < best)) best = s, used_best = used;
    }
    const double parts = static_cast<double>(kStreamBytes / part);
    std::printf("256 MiB streamed in %4zu KiB parts: %.3f s = %.0f MiB/s  nginx's file %.3f s  ratio %.2f (aim: 0.5)"
                "  [app: %.0f ms CPU, %.1f switches per part]\n",
                part >> 10, best, best > 0 ? 256 / best : 0.0, file_s, best > 0 ? file_s / best : 0.0,
                used_best.cpu_ms, static_cast<double>(used_best.switches) / parts);
  }
  app.child.reset();
  nginx.child.reset();
  fs::remove_all(dir);
  return 0;
}
