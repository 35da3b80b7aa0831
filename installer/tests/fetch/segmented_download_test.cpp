#include "installer/src/fetch/segmented_download.h"

#include <gtest/gtest.h>

#include "installer/src/fetch/seg_state.h"
#include "installer/src/paths/download.h"
#include "installer/tests/fetch/transfer_fixture.h"
#include "tests/support/eventually.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using namespace installertest;
using testsupport::write_text;
// Two segments: [0, 24 MiB] and [24 MiB + 1, 48 MiB].
constexpr std::uint64_t kSize = 48 * MiB + 1;
constexpr std::uint64_t kSecondStart = 24 * MiB + 1;

std::string range(std::uint64_t a, std::uint64_t b) { return "GET /f bytes=" + std::to_string(a) + "-" + std::to_string(b); }

class SegmentedDownload : public installertest::TransferTest {
 protected:
  void SetUp() override { server.put("/f", ServedFile{.body = body}); }
  base::Status download(const std::string& url) { return run(download_segmented(ctx(), url, target(), kSize, counters)); }
  std::optional<SegState> record() { return read_seg_state(read_all(installer::Download(target()).record())); }

  const std::string body = file_bytes(kSize);
};

TEST_F(SegmentedDownload, EachSegmentFetchesItsRangeAndTheLastRecordHoldsTheFinalCounts) {
  const std::string url = server.url("/f");
  ASSERT_TRUE(download(url).ok());
  EXPECT_EQ(read_all(installer::Download(target()).part()), body);
  auto log = server.log("/f");
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{range(0, 24 * MiB), range(kSecondStart, 48 * MiB)}));
  EXPECT_EQ(record(), (SegState{url, kSize, {{0, 24 * MiB, kSecondStart}, {kSecondStart, 48 * MiB, 24 * MiB}}}));
  EXPECT_EQ(counters->done, kSize);
}

TEST_F(SegmentedDownload, ARecordOfTheSameUrlAndSizeResumesOnlyTheUnfinishedSegmentsWhereTheyStopped) {
  const std::string url = server.url("/f");
  // The first segment is complete, the second has its first MiB.
  std::string part = body;
  std::fill(part.begin() + static_cast<long>(kSecondStart + MiB), part.end(), '\0');
  write_text(installer::Download(target()).part(), part);
  write_text(installer::Download(target()).record(),
             seg_state_json({url, kSize, {{0, 24 * MiB, kSecondStart}, {kSecondStart, 48 * MiB, MiB}}}));
  ASSERT_TRUE(download(url).ok());
  EXPECT_EQ(server.log("/f"), (std::vector<std::string>{range(kSecondStart + MiB, 48 * MiB)}));
  EXPECT_EQ(read_all(installer::Download(target()).part()), body);
}

TEST_F(SegmentedDownload, ARecordThatDoesNotFitStartsANewPlanOverAnEmptiedPart) {
  const std::string url = server.url("/f");
  const std::string half = seg_state_json({url, kSize, {{0, 24 * MiB, kSecondStart}, {kSecondStart, 48 * MiB, 0}}});
  struct Case {
    const char* name;
    std::string record;
    std::uint64_t part_size;
  } cases[] = {
      {"another URL", seg_state_json({server.url("/other"), kSize, {{0, 24 * MiB, kSecondStart}, {kSecondStart, 48 * MiB, 0}}}), kSize},
      {"another size", seg_state_json({url, kSize + 1, {{0, 24 * MiB, kSecondStart}, {kSecondStart, 48 * MiB + 1, 0}}}), kSize},
      {"a part of another length", half, kSize - 1},
      {"a triple of two numbers", R"({"url":")" + url + R"(","total":50331649,"segs":[[0,25165824],[25165825,50331648,0]]})", kSize},
      {"segments that claim more than they hold", seg_state_json({url, kSize, {{0, 24 * MiB, kSize}, {kSecondStart, 48 * MiB, 0}}}), kSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(installer::Download(target()).part(), std::string(c.part_size, 'x'));
    write_text(installer::Download(target()).record(), c.record);
    const auto before = server.log("/f").size();
    ASSERT_TRUE(download(url).ok());
    auto log = server.log("/f");
    log.erase(log.begin(), log.begin() + static_cast<long>(before));
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{range(0, 24 * MiB), range(kSecondStart, 48 * MiB)}));
    EXPECT_EQ(read_all(installer::Download(target()).part()), body);
  }
}

TEST_F(SegmentedDownload, AServerThatIgnoresRangesGetsTheFileDownloadedAsOneStream) {
  server.put("/f", ServedFile{.body = body, .honour_ranges = false});
  ASSERT_TRUE(download(server.url("/f")).ok());
  EXPECT_EQ(read_all(installer::Download(target()).part()), body);
  EXPECT_FALSE(exists(installer::Download(target()).record()));
  const auto log = server.log("/f");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back(), "GET /f");  // the stream, after the range requests answered 200
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("GET /f")), 1);
  EXPECT_EQ(counters->done, kSize);
}

TEST_F(SegmentedDownload, ACancelEndsEverySegmentAndKeepsTheRecordOfWhatIsOnDisk) {
  const std::string url = server.url("/f");
  server.put("/f", ServedFile{.body = body, .stall_after = 3 * MiB});
  auto h = runtime.spawn(download_segmented(ctx(), url, target(), kSize, counters));
  ASSERT_TRUE(testsupport::eventually([&] { return server.stalled() == 2 && counters->done == 6 * MiB; }));
  counters->cancel = true;
  const auto r = h.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), "cancelled");
  const auto rec = record();
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->segs.size(), 2u);
  const std::string part = read_all(installer::Download(target()).part());
  ASSERT_EQ(part.size(), kSize);
  for (const auto& s : rec->segs) {
    EXPECT_LE(s.done, 3 * MiB);
    EXPECT_GE(s.done, 2 * MiB);  // at least the blocks that went out before the stall
    EXPECT_EQ(part.substr(s.start, s.done), body.substr(s.start, s.done));
  }
}

TEST_F(SegmentedDownload, ASegmentRetriesAfterAFailedRequestAndResumesAfterItsBytes) {
  server.put("/f", ServedFile{.body = body, .unavailable_first = 1});
  ASSERT_TRUE(download(server.url("/f")).ok());
  EXPECT_EQ(read_all(installer::Download(target()).part()), body);
  EXPECT_EQ(server.log("/f").size(), 3u);
}

TEST_F(SegmentedDownload, AnswersForAnotherRangeNeverLandInASegmentsRegion) {
  const std::string url = server.url("/f");
  server.put("/f", ServedFile{.body = body, .misplace = 7});
  const base::Status s = download(url);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "GET " + url + ": the answer's Content-Range is not bytes 0-25165824/50331649");
  EXPECT_EQ(server.log("/f").size(), 12u);  // each segment: the first attempt and 5 retries
  EXPECT_EQ(read_all(installer::Download(target()).part()), std::string(kSize, '\0'));
}

}  // namespace
}  // namespace installer
