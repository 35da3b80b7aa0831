#pragma once
// Shared set-up of the transfer tests: a run time on the FakeEnv's clock, the engine's HTTP client
// settings on the same clock, a download server and a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/async/task_runner.h"
#include "base/http/client.h"
#include "installer/src/engine/engine.h"
#include "installer/src/fetch/fetch_context.h"
#include "installer/tests/support/download_server.h"
#include "installer/tests/support/drive.h"
#include "platform/env/fake_env.h"
#include "tests/support/temp_dir.h"

namespace installertest {

inline constexpr std::uint64_t MiB = 1024 * 1024;

// Bytes that differ at every offset of a large file, so a misplaced range shows.
inline std::string file_bytes(std::size_t n, std::uint32_t seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

inline std::string read_all(const std::filesystem::path& p) {
  auto r = base::posix_file_ops().read_file(p, std::size_t{1} << 32);
  return r ? *r : std::string("<missing>");
}

inline bool exists(const std::filesystem::path& p) { return std::filesystem::exists(p); }

class TransferTest : public ::testing::Test {
 protected:
  installer::FetchContext ctx() { return installer::FetchContext{runtime, http, env}; }
  std::string target(const std::string& name = "file.bin") const { return (dir.path() / name).string(); }

  // Runs the task to its end, sleeps passing at once.
  template <class T>
  base::async::Joined<T> run(base::async::Task<T> task) {
    return run_to_end(runtime, *env.fake_clock, std::move(task));
  }

  platform::FakeEnv env;
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 24, .clock = env.fake_clock}};
  std::shared_ptr<base::http::Client> http = *base::http::Client::create(installer::engine_http_settings(env));
  testsupport::TempDir dir{"qb-fetch"};
  DownloadServer server;
  std::shared_ptr<installer::ByteCounters> counters = std::make_shared<installer::ByteCounters>();
};

}  // namespace installertest
