/*
 * Kills a driver process in the middle of a two-segment download and runs the same command again,
 * to prove that progress survives on disk alone. The resume record left by the first process is
 * checked against the bytes in the part file. It then predicts the exact requests the second
 * process may make, so a rerun that starts over fails even if its file ends up right.
 */
#include <gtest/gtest.h>

#include "installer/src/fetch/seg_state.h"
#include "installer/src/paths/download.h"
#include "installer/tests/fetch/transfer_fixture.h"
#include "tests/support/app_process.h"
#include "tests/support/eventually.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using namespace installertest;

TEST(SegmentedResume, ADownloadKilledWithItsProcessGoesOnInANewProcessFromItsRecord) {
  const std::uint64_t size = 48 * MiB + 1;
  const std::string body = file_bytes(size);
  installertest::DownloadServer server;
  server.put("/f", ServedFile{.body = body, .rate = 2 * MiB});
  testsupport::TempDir dir("qb-resume");
  const std::string target = (dir.path() / "model.bin").string();
  const std::string url = server.url("/f");
  const std::vector<std::string> args = {url, target, std::to_string(size)};

  std::optional<SegState> record;
  {
    testsupport::AppProcess first(QB_FETCH_DRIVER, {}, args);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          // Both segments must have saved progress before the kill, or one of them would have
          // nothing to resume.
          record = read_seg_state(read_all(installer::Download(target).record()));
          return record && record->segs.size() == 2 && record->segs[0].done > 0 && record->segs[1].done > 0;
        },
        30s))
        << first.output();
    first.kill();
  }
  // Read again because the driver may have saved newer counts between the last poll and the kill;
  // the ranges expected below depend on the final ones.
  record = read_seg_state(read_all(installer::Download(target).record()));  // as the killed process left it
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->url, url);
  EXPECT_TRUE(record->validator.has_value()) << "the record keeps the version its bytes are of";
  const std::string part = read_all(installer::Download(target).part());
  // The part file already has its full length in mid-transfer, so only the record tells which
  // bytes have arrived.
  ASSERT_EQ(part.size(), size);
  for (const auto& s : record->segs) {
    EXPECT_LT(s.done, s.length());
    EXPECT_EQ(part.substr(s.start, s.done), body.substr(s.start, s.done)) << "the record claims bytes not on disk";
  }

  server.update("/f", [](ServedFile& f) { f.rate = 0; });
  const auto before = server.log("/f").size();
  testsupport::AppProcess second(QB_FETCH_DRIVER, {}, args);
  ASSERT_EQ(second.wait_exit(60s), 0) << second.output();
  auto log = server.log("/f");
  log.erase(log.begin(), log.begin() + static_cast<long>(before));
  std::sort(log.begin(), log.end());
  std::vector<std::string> expected = {"HEAD /f"};  // the probe that names the version on the server
  for (const auto& s : record->segs) {
    // Ends are inclusive: a segment 0-99 with 40 bytes done is asked for as bytes=40-99.
    expected.push_back("GET /f bytes=" + std::to_string(s.start + s.done) + "-" + std::to_string(s.end));
  }
  // Segments are fetched side by side, so the order of their requests is not fixed; both lists are
  // sorted before comparing.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(log, expected);
  EXPECT_EQ(read_all(installer::Download(target).part()), body);
}

}  // namespace
}  // namespace installer
