// kill -9 at random moments of a download (the transfer, the hash, the sidecar and the rename
// steps alike), segmented and as one stream, over artifacts with and without a SHA-256, over a
// server whose HEAD is refused on the reruns, over a cache that holds an older file of the same
// size with its .ok, and over a server whose file becomes a new version of the same size after
// each kill that left the download unfinished. After every kill, a file that a later run would
// take as finished must hold the server's bytes, all of one version: the one the server has when
// the download finishes; every trip ends with them in place. QB_KILL_SERIES=<kills> (and
// QB_KILL_SEED) for a longer run by hand; the figures are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "base/crypto/sha256.h"
#include "installer/src/paths/download.h"
#include "installer/src/fetch/seg_state.h"
#include "installer/tests/fetch/transfer_fixture.h"
#include "tests/support/app_process.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using namespace installertest;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The n-th version's Last-Modified date.
std::string date_of(int version) {
  char text[40];
  std::snprintf(text, sizeof text, "Tue, 02 Jan 2024 %02d:%02d:%02d GMT", version / 3600 % 24, version / 60 % 60,
                version % 60);
  return text;
}

TEST(KillSeries, AKilledFetchNeverLeavesAFinishedLookingFileOfOtherBytesThanTheServers) {
  const int kills = env_int("QB_KILL_SERIES", 36);
  const unsigned seed = static_cast<unsigned>(env_int("QB_KILL_SEED", 20261217));
  std::mt19937 rng(seed);
  const std::uint64_t size = 48 * MiB + 1;  // two segments
  const std::string body = file_bytes(size, 11);
  const std::string old = file_bytes(size, 12);
  const std::string sum = base::crypto::sha256_hex(body);
  DownloadServer server;
  testsupport::TempDir dir("qb-kills");
  const Download dl((dir.path() / "cache/Corvantis/installer/chan/big.bin").string());
  base::FileOps& files = base::posix_file_ops();

  struct Mode {
    const char* name;
    bool sha;
    bool refuse_head_on_reruns;
    bool older_copy;
    bool new_version_after_kills;
    bool one_stream;  // no Accept-Ranges in the HEAD; the version by Last-Modified only
  } modes[] = {
      {"with a sha256", true, false, false, false, false},
      {"without a sha256", false, false, false, false, false},
      {"without a sha256, HEAD refused on reruns", false, true, false, false, false},
      {"with a sha256 over an older copy and its .ok", true, false, true, false, false},
      {"without a sha256, a new version after each kill", false, false, false, true, false},
      {"one stream without a sha256, a new version (by date) after each kill", false, false, false, true, true},
  };
  int version = 0;
  // Serves `bytes` as the file's version `version` the way `mode` asks; paced so a trip lasts
  // long enough for kills to land in each of its steps, and segments long enough (2 s) for their
  // record to be saved with counts in the middle of them (every 1.5 s).
  const auto serve = [&](const Mode& mode, const std::string& bytes) {
    ServedFile f{.body = bytes, .advertise_ranges = !mode.one_stream, .rate = (mode.one_stream ? 48 : 12) * MiB};
    if (mode.one_stream) {
      f.send_etag = false;
      f.last_modified = date_of(version);
    }
    server.put("/f", std::move(f));
  };
  // How long one whole trip takes here, segmented and as one stream: kills are spread over that.
  std::map<bool, std::chrono::milliseconds> trip;
  for (const bool one_stream : {false, true}) {
    serve(Mode{"", true, false, false, false, one_stream}, body);
    std::filesystem::remove_all(dir.path() / "cache");
    const auto start = std::chrono::steady_clock::now();
    testsupport::AppProcess driver(QB_FETCH_DRIVER, {{"CORVANTIS_SANDBOX", dir.path().string()}},
                                   {"artifact", server.url("/f"), "big.bin", std::to_string(size), sum});
    ASSERT_EQ(driver.wait_exit(120s), 0) << driver.output();
    trip[one_stream] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  // Which step a kill landed in, told by what it left on disk ("placed": a rerun killed while it
  // found the file done).
  const auto step_left = [&](const std::string& bytes, const std::optional<std::string>& expected) -> std::string {
    const bool placed = files.stat(dl.target()) && read_all(dl.target()) == bytes;
    if (placed) return dl.present(files, size, expected) ? "placed" : "renamed, before the .ok";
    const auto part = files.stat(dl.part());
    if (!part) return "before the first byte";
    std::uint64_t in = part->size;
    if (auto record = files.read_file(dl.record(), 64 * 1024)) {
      in = 0;
      if (auto state = read_seg_state(*record)) {
        for (const auto& seg : state->segs) in += seg.done;
      }
    }
    return in == size ? "every byte in (sync, hash, rename)" : "transfer";
  };
  int killed = 0, trips = 0, found_finished = 0, killed_with_sha = 0, new_versions = 0;
  std::map<std::string, int> steps;
  std::map<std::string, int> kills_by_mode;
  std::vector<std::string> wrong;
  while (killed < kills) {
    const Mode& mode = modes[trips % std::size(modes)];
    ++trips;
    std::filesystem::remove_all(dir.path() / "cache");
    if (mode.older_copy) {
      std::filesystem::create_directories(std::filesystem::path(dl.target()).parent_path());
      testsupport::write_text(dl.target(), old);
      testsupport::write_text(dl.ok(), base::crypto::sha256_hex(old));
    }
    std::string current = body;  // the server's bytes now
    serve(mode, current);
    std::vector<std::string> args = {"artifact", server.url("/f"), "big.bin", std::to_string(size)};
    if (mode.sha) args.push_back(sum);
    const std::optional<std::string> expected = mode.sha ? std::optional<std::string>(sum) : std::nullopt;
    for (int attempt = 0;; ++attempt) {
      testsupport::AppProcess driver(QB_FETCH_DRIVER, {{"CORVANTIS_SANDBOX", dir.path().string()}}, args);
      ASSERT_TRUE(driver.started());
      bool kill = false;
      if (attempt < 4 && killed < kills) {
        // Any moment of the trip: the kill is what is tested, not when it comes. A driver that
        // ended before its moment came made a whole trip instead, and is not counted as killed.
        const long span = trip[mode.one_stream].count();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<long>(0, span)(rng)));
        kill = !driver.wait_exit(0ms);
      }
      if (kill) {
        driver.kill();
        ++killed;
        ++kills_by_mode[mode.name];
        if (mode.sha) ++killed_with_sha;
        ++steps[step_left(current, expected)];
        if (mode.refuse_head_on_reruns) server.update("/f", [](ServedFile& f) { f.head_status = 405; });
        // A download left unfinished meets a new version of the same size on its rerun.
        if (mode.new_version_after_kills && !dl.present(files, size, expected)) {
          ++version;
          ++new_versions;
          current = file_bytes(size, 100 + static_cast<std::uint32_t>(version));
          serve(mode, current);
        }
      } else {
        ASSERT_EQ(driver.wait_exit(120s), 0) << mode.name << ": " << driver.output();
      }
      if (dl.present(files, size, expected)) {
        ++found_finished;
        if (read_all(dl.target()) != current) wrong.push_back(std::string(mode.name) + ", kill " + std::to_string(killed));
      }
      if (!kill) break;
    }
    // Compared as a whole: a report of two files of 48 MiB would not help anyone.
    EXPECT_TRUE(read_all(dl.target()) == current) << mode.name << ": the placed file is not the server's version";
  }
  std::printf("kill series (seed %u, trip %lld ms in segments, %lld ms as one stream): %d kills (%d with a sha256, "
              "%d without) over %d trips, %d new versions served; a finished-looking file found %d times (after "
              "kills and completed trips), %zu of them not the server's bytes of one version\n",
              seed, static_cast<long long>(trip[false].count()), static_cast<long long>(trip[true].count()), killed,
              killed_with_sha, killed - killed_with_sha, trips, new_versions, found_finished, wrong.size());
  for (const auto& [name, n] : kills_by_mode) std::printf("  kills %s: %d\n", name.c_str(), n);
  for (const auto& [step, n] : steps) std::printf("  kills that left %s: %d\n", step.c_str(), n);
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

}  // namespace
}  // namespace installer
