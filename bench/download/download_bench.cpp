// bench/download: the download engine against the usual tools, each figure a ratio measured in
// one run on this machine (higher is better for us; 1.0 is a tie):
//   1. one stream (download_stream) against `curl -o`, the same file from nginx on loopback;
//   2. a segmented download (download_segmented) against `aria2c -x8 -s8`, from an nginx
//      location that limits each connection's rate (limit_rate);
//   3. SHA-256 of a file (hash_file) against `sha256sum`, the file in the page cache.
// Each measurement runs --runs times, alternating with its reference; the median counts.
// nginx (nginx-light) and aria2 are installed with apt-get when missing, and nginx is started
// here on a free loopback port and stopped at the end. Not run in CI.
//
// Usage: bench_download [--stream-mib N] [--segmented-mib N] [--hash-mib N] [--rate R] [--runs N]
//        (defaults: 1024, 512, 1024, 16m, 3)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/proc/process.h"
#include "installer/src/paths/download.h"
#include "installer/src/fetch/segmented_download.h"
#include "installer/src/fetch/stream_download.h"
#include "platform/env/env.h"
#include "tests/support/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  std::uint64_t stream_mib = 1024;
  std::uint64_t segmented_mib = 512;
  std::uint64_t hash_mib = 1024;
  std::string rate = "16m";
  int runs = 3;
};

bool run(const std::vector<std::string>& argv, bool quiet = true) {
  base::ProcessRequest req;
  req.argv = argv;
  req.time_limit = std::chrono::minutes(30);
  auto r = base::run_process(req);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), r.error().c_str());
    return false;
  }
  if (r->status != 0 && !quiet) std::fprintf(stderr, "%s exited %d: %s%s\n", argv[0].c_str(), r->status, r->out.c_str(), r->err.c_str());
  return r->status == 0;
}

bool have(const std::string& program) { return run({"sh", "-c", "command -v " + program + " >/dev/null"}); }

bool g_failed = false;  // a measured step failed: its figure is void and the bench exits 1

double seconds(const std::function<bool()>& step) {
  const auto t0 = Clock::now();
  if (!step()) {
    std::fprintf(stderr, "a measured step failed\n");
    g_failed = true;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A file of `mib` MiB of varied bytes.
void make_file(const fs::path& p, std::uint64_t mib) {
  std::string block(1 << 20, '\0');
  std::uint32_t x = 2463534242u;
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

void drop(const fs::path& target) {
  installer::Download(target.string()).remove_all(platform::system_env().files());
  fs::remove(target.string() + ".aria2");
  run({"sync"});  // the last run's dirty pages must not be written back during the next
}

void report(const char* what, double ours, double theirs, const char* tool, const char* aim) {
  std::printf("%-34s ours %7.3f s   %-16s %7.3f s   ratio %.3f  (aim %s)\n", what, ours, tool, theirs, theirs / ours, aim);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--stream-mib") o.stream_mib = std::stoull(v);
    else if (k == "--segmented-mib") o.segmented_mib = std::stoull(v);
    else if (k == "--hash-mib") o.hash_mib = std::stoull(v);
    else if (k == "--rate") o.rate = v;
    else if (k == "--runs") o.runs = std::max(1, std::stoi(v));
  }
  if (!have("nginx") || !have("aria2c")) {
    std::printf("installing nginx-light and aria2 ...\n");
    if (!run({"apt-get", "-o", "DPkg::Lock::Timeout=300", "install", "-y", "-q", "nginx-light", "aria2"}, false)) return 1;
  }

  const fs::path dir = fs::temp_directory_path() / fmt::format("qb-bench-download-{}", ::getpid());
  fs::create_directories(dir / "www/limited");
  fs::create_directories(dir / "out");
  fs::permissions(dir, fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  fs::permissions(dir / "www", fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  fs::permissions(dir / "www/limited", fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  std::printf("making test files in %s ...\n", dir.c_str());
  make_file(dir / "www/stream.bin", o.stream_mib);
  make_file(dir / "www/limited/segmented.bin", o.segmented_mib);
  const fs::path hash_file = o.hash_mib == o.stream_mib ? dir / "www/stream.bin" : dir / "hash.bin";
  if (o.hash_mib != o.stream_mib) make_file(hash_file, o.hash_mib);

  const std::uint16_t port = testsupport::free_port();
  {
    std::ofstream conf(dir / "nginx.conf");
    conf << fmt::format(R"(worker_processes 2;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 512; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
    location /limited/ {{ limit_rate {2}; }}
  }}
}}
)",
                        dir.string(), port, o.rate);
  }
  const std::vector<std::string> nginx = {"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()};
  if (!run(nginx, false)) return 1;
  const std::string base_url = fmt::format("http://127.0.0.1:{}/", port);

  platform::Env& env = platform::system_env();
  int code = 0;
  {
    base::async::TaskRunner runtime;
    auto client = base::http::Client::create(installer::engine_http_settings(env));
    if (!client) return 1;
    const installer::FetchContext ctx{runtime, *client, env};

    // 1. One stream.
    {
      const std::string url = base_url + "stream.bin";
      const fs::path ours = dir / "out/ours.bin";
      const fs::path theirs = dir / "out/curl.bin";
      std::vector<double> a, b;
      for (int i = 0; i < o.runs; ++i) {
        drop(ours);
        a.push_back(seconds([&] {
          auto counters = std::make_shared<installer::ByteCounters>();
          return runtime.block_on(installer::download_stream(ctx, url, ours.string(), counters)).ok();
        }));
        drop(theirs);
        b.push_back(seconds([&] { return run({"curl", "-s", "-f", "-o", theirs.string(), url}, false); }));
      }
      drop(ours);
      drop(theirs);
      report(fmt::format("one stream, {} MiB", o.stream_mib).c_str(), median(a), median(b), "curl -o", ">= 0.95");
    }

    // 2. Segments against aria2c on a rate-limited location.
    {
      const std::string url = base_url + "limited/segmented.bin";
      const std::uint64_t size = o.segmented_mib << 20;
      const fs::path ours = dir / "out/ours-seg.bin";
      const fs::path theirs = dir / "out/aria2.bin";
      std::vector<double> a, b;
      for (int i = 0; i < o.runs; ++i) {
        drop(ours);
        a.push_back(seconds([&] {
          auto counters = std::make_shared<installer::ByteCounters>();
          return runtime.block_on(installer::download_segmented(ctx, url, ours.string(), size, counters)).ok();
        }));
        drop(theirs);
        b.push_back(seconds([&] {
          return run({"aria2c", "-x8", "-s8", "-q", "--allow-overwrite=true", "--auto-file-renaming=false",
                      "-d", (dir / "out").string(), "-o", "aria2.bin", url},
                     false);
        }));
      }
      drop(ours);
      drop(theirs);
      report(fmt::format("segmented, {} MiB at {}/connection", o.segmented_mib, o.rate).c_str(), median(a), median(b),
             "aria2c -x8 -s8", ">= 1.0");
    }

    // 3. SHA-256 from the page cache.
    {
      installer::ByteCounters warm;
      (void)installer::hash_file(env.files(), hash_file.string(), installer::HashProgress{&warm.verified, &warm.cancel});
      std::vector<double> a, b;
      for (int i = 0; i < o.runs; ++i) {
        a.push_back(seconds([&] {
          installer::ByteCounters counters;
          return installer::hash_file(env.files(), hash_file.string(), installer::HashProgress{&counters.verified, &counters.cancel}).ok();
        }));
        b.push_back(seconds([&] { return run({"sha256sum", hash_file.string()}); }));
      }
      report(fmt::format("sha-256, {} MiB", o.hash_mib).c_str(), median(a), median(b), "sha256sum", ">= 0.9");
    }
  }
  if (!run({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-s", "stop"}, false)) code = 1;
  // nginx removes its pid file as it exits; wait for that (5 s at most) before clearing up.
  for (int i = 0; i < 100 && fs::exists(dir / "nginx.pid"); ++i) ::usleep(50 * 1000);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return g_failed ? 1 : code;
}
