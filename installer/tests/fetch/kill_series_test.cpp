// kill -9 at random moments of a download (the transfer, the hash, the sidecar and the rename
// steps alike), segmented and as one stream, over artifacts with and without a SHA-256, over a
// server whose HEAD is refused on the reruns, over a cache that holds an older file of the same
// size with its .ok, over a server whose file becomes a new version of the same size after each
// kill that left the download unfinished (named by a strong ETag, by a date, or by a date within
// whose second it changed, which names no version), and over a server that puts up a new version
// at a random moment of a run and cuts the answers in flight, as a restart on deploy does (named
// by a strong ETag, or only by a weak one). After every kill, a file that a later run would take
// as finished must hold the server's bytes, all of one version: the one the server has when the
// download finishes, or one it replaced during that run; every trip ends with such a file in
// place. QB_KILL_SERIES=<kills> (and QB_KILL_SEED) for a longer run by hand; the figures are
// printed.
#include <gtest/gtest.h>

#include <algorithm>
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

  // How the server names its versions: a strong ETag made from the bytes; a weak ETag; a
  // Last-Modified date of each version, answered a day later; one Last-Modified for every version,
  // answered within its second (so it names no version).
  enum class Named { etag, weak_etag, date, date_of_its_second };
  struct Mode {
    const char* name;
    bool sha = false;
    bool refuse_head_on_reruns = false;
    bool older_copy = false;
    bool new_version_after_kills = false;
    // At a random moment of a run, a new version is put up and the answers in flight are cut.
    bool new_version_during_runs = false;
    bool one_stream = false;  // no Accept-Ranges in the HEAD
    Named named = Named::etag;
  } modes[] = {
      {.name = "with a sha256", .sha = true},
      {.name = "without a sha256"},
      {.name = "without a sha256, HEAD refused on reruns", .refuse_head_on_reruns = true},
      {.name = "with a sha256 over an older copy and its .ok", .sha = true, .older_copy = true},
      {.name = "without a sha256, a new version after each kill", .new_version_after_kills = true},
      {.name = "one stream without a sha256, a new version (by date) after each kill", .new_version_after_kills = true,
       .one_stream = true, .named = Named::date},
      {.name = "one stream without a sha256, a new version within the second of its date after each kill",
       .new_version_after_kills = true, .one_stream = true, .named = Named::date_of_its_second},
      {.name = "without a sha256, a new version put up during runs", .new_version_during_runs = true},
      {.name = "without a sha256, a weak ETag, a new version put up during runs", .new_version_during_runs = true,
       .named = Named::weak_etag},
  };
  int version = 0, new_versions = 0;
  // Serves `bytes` as the file's version `version` the way `mode` asks; paced so a trip lasts
  // long enough for kills to land in each of its steps, and segments long enough (2 s) for their
  // record to be saved with counts in the middle of them (every 1.5 s).
  const auto served = [&](const Mode& mode, const std::string& bytes) {
    ServedFile f{.body = bytes, .advertise_ranges = !mode.one_stream, .rate = (mode.one_stream ? 48 : 12) * MiB};
    f.send_etag = mode.named == Named::etag || mode.named == Named::weak_etag;
    if (mode.named == Named::weak_etag) f.etag = "W/\"" + std::to_string(version) + "\"";
    if (mode.named == Named::date) {
      f.last_modified = date_of(version);
      f.date = "Wed, 03 Jan 2024 00:00:00 GMT";
    }
    if (mode.named == Named::date_of_its_second) f.last_modified = f.date = date_of(0);
    return f;
  };
  const auto serve = [&](const Mode& mode, const std::string& bytes) { server.put("/f", served(mode, bytes)); };
  // How long one whole trip takes here, segmented and as one stream: kills are spread over that.
  std::map<bool, std::chrono::milliseconds> trip;
  for (const bool one_stream : {false, true}) {
    serve(Mode{.name = "", .sha = true, .one_stream = one_stream}, body);
    std::filesystem::remove_all(dir.path() / "cache");
    const auto start = std::chrono::steady_clock::now();
    testsupport::AppProcess driver(QB_FETCH_DRIVER, {{"CORVANTIS_SANDBOX", dir.path().string()}},
                                   {"artifact", server.url("/f"), "big.bin", std::to_string(size), sum});
    ASSERT_EQ(driver.wait_exit(120s), 0) << driver.output();
    trip[one_stream] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  std::string current;          // the server's bytes now
  std::uint32_t current_seed = 0;
  std::vector<std::uint32_t> earlier;  // the versions it had earlier in a run of this trip
  // Whether `bytes` are all of one version the server had: the one it has now, or one it had when
  // a run of this trip began that was replaced during the run.
  const auto one_version = [&](const std::string& bytes) {
    if (bytes == current) return true;
    return std::any_of(earlier.begin(), earlier.end(), [&](std::uint32_t s) { return bytes == file_bytes(size, s); });
  };
  const auto next_version = [&] {
    ++version;
    ++new_versions;
    current_seed = 100 + static_cast<std::uint32_t>(version);
    current = file_bytes(size, current_seed);
  };
  // Which step a kill landed in, told by what it left on disk ("placed": a rerun killed while it
  // found the file done).
  const auto step_left = [&](const std::optional<std::string>& expected) -> std::string {
    const bool placed = files.stat(dl.target()) && one_version(read_all(dl.target()));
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
  int killed = 0, trips = 0, found_finished = 0, killed_with_sha = 0, cut_runs = 0;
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
    current = body;
    current_seed = 11;
    earlier.clear();
    serve(mode, current);
    std::vector<std::string> args = {"artifact", server.url("/f"), "big.bin", std::to_string(size)};
    if (mode.sha) args.push_back(sum);
    const std::optional<std::string> expected = mode.sha ? std::optional<std::string>(sum) : std::nullopt;
    for (int attempt = 0;; ++attempt) {
      testsupport::AppProcess driver(QB_FETCH_DRIVER, {{"CORVANTIS_SANDBOX", dir.path().string()}}, args);
      ASSERT_TRUE(driver.started());
      const auto began = std::chrono::steady_clock::now();
      // Any moment of the trip: the kill is what is tested, not when it comes. A driver that
      // ended before its moment came made a whole trip instead, and is not counted as killed.
      const auto moment = [&] {
        return std::chrono::milliseconds(std::uniform_int_distribution<long>(0, trip[mode.one_stream].count())(rng));
      };
      std::optional<std::chrono::milliseconds> kill_at, replace_at;
      if (attempt < 4 && killed < kills) kill_at = moment();
      if (mode.new_version_during_runs) replace_at = moment();
      if (replace_at && (!kill_at || *replace_at < *kill_at)) {
        std::this_thread::sleep_until(began + *replace_at);
        if (!driver.wait_exit(0ms)) {
          earlier.push_back(current_seed);
          next_version();
          server.replace("/f", served(mode, current));
          ++cut_runs;
        }
      }
      bool kill = false;
      if (kill_at) {
        std::this_thread::sleep_until(began + *kill_at);
        kill = !driver.wait_exit(0ms);
      }
      if (kill) {
        driver.kill();
        ++killed;
        ++kills_by_mode[mode.name];
        if (mode.sha) ++killed_with_sha;
        ++steps[step_left(expected)];
        if (mode.refuse_head_on_reruns) server.update("/f", [](ServedFile& f) { f.head_status = 405; });
        // A download left unfinished meets a new version of the same size on its rerun.
        if (mode.new_version_after_kills && !dl.present(files, size, expected)) {
          next_version();
          serve(mode, current);
        }
      } else {
        ASSERT_EQ(driver.wait_exit(120s), 0) << mode.name << ": " << driver.output();
      }
      if (dl.present(files, size, expected)) {
        ++found_finished;
        if (!one_version(read_all(dl.target()))) wrong.push_back(std::string(mode.name) + ", kill " + std::to_string(killed));
      }
      if (!kill) break;
    }
    // Compared as a whole: a report of two files of 48 MiB would not help anyone.
    EXPECT_TRUE(one_version(read_all(dl.target()))) << mode.name << ": the placed file is not the server's version";
  }
  std::printf("kill series (seed %u, trip %lld ms in segments, %lld ms as one stream): %d kills (%d with a sha256, "
              "%d without) over %d trips, %d new versions served (%d of them during a run, its answers cut); a "
              "finished-looking file found %d times (after kills and completed trips), %zu of them not the server's "
              "bytes of one version\n",
              seed, static_cast<long long>(trip[false].count()), static_cast<long long>(trip[true].count()), killed,
              killed_with_sha, killed - killed_with_sha, trips, new_versions, cut_runs, found_finished, wrong.size());
  for (const auto& [name, n] : kills_by_mode) std::printf("  kills %s: %d\n", name.c_str(), n);
  for (const auto& [step, n] : steps) std::printf("  kills that left %s: %d\n", step.c_str(), n);
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

}  // namespace
}  // namespace installer
