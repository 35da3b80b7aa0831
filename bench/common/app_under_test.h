#pragma once
// The app as the benchmarks run it: a child process with its output in a file, started with a
// fresh HOME and web bundle on a free runtime port, its page port, key and page token read from
// outside as any local program would; its resident memory read from /proc.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"

#ifndef QB_APP_BINARY
#define QB_APP_BINARY ""
#endif

namespace bench {

// The app under test: the build's, or another build's (QB_BENCH_APP) to compare two builds.
inline std::string app_binary() {
  const char* other = std::getenv("QB_BENCH_APP");
  return other && *other ? other : QB_APP_BINARY;
}

inline long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A child process with its output in a file.
struct Child {
  pid_t pid = -1;
  std::filesystem::path out;
  // `stop`: the signal that ends it with everything it started (nginx's master ends its workers
  // on SIGTERM; after SIGKILL they would live on).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        std::filesystem::path output, int stop = SIGKILL)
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
inline int get_status(std::uint16_t port, const std::string& path) {
  const auto r = testsupport::http_exchange("127.0.0.1", port, testsupport::build_request("GET", path, "127.0.0.1"));
  return r ? r->status : 0;
}

struct App {
  std::unique_ptr<Child> child;
  std::uint16_t api_port = 0, page_port = 0;
  std::string key, token;
};

// Another build of the app to measure the one under test against, in place of the reference
// server (QB_BENCH_REFERENCE_APP); empty when none is named.
inline std::string reference_app_binary() {
  const char* other = std::getenv("QB_BENCH_REFERENCE_APP");
  return other ? other : "";
}

// The app (`binary`: another build) with `home` as HOME and `web` as its web bundle, once it
// answers /healthz.
inline App start_app(const std::filesystem::path& home, const std::filesystem::path& web,
                     const std::string& binary = app_binary()) {
  App a;
  std::filesystem::create_directories(home);
  a.api_port = testsupport::free_port();
  a.child = std::make_unique<Child>(
      std::vector<std::string>{binary},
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

}  // namespace bench
