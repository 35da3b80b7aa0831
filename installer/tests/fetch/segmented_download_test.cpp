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

// The version the server has, as its HEAD and answers name it.
const std::string kTag = "\"v1\"";

class SegmentedDownload : public installertest::TransferTest {
 protected:
  void SetUp() override { serve(ServedFile{.body = body}); }
  // `file` at /f as the version kTag.
  void serve(ServedFile file) {
    file.etag = kTag;
    server.put("/f", std::move(file));
  }
  // A transfer of the version a fresh probe named (kTag unless told otherwise).
  base::Status download(const std::string& url, std::optional<std::string> probed = kTag) {
    return run(download_segmented(ctx(), url, target(), kSize, counters, std::move(probed)));
  }
  std::optional<SegState> record() { return read_seg_state(read_all(installer::Download(target()).record())); }
  // The If-Range of every GET, in order ("" for none).
  std::vector<std::string> if_ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.method == "GET") out.push_back(r.header("If-Range").value_or(""));
    }
    return out;
  }

  const std::string body = file_bytes(kSize);
};

TEST_F(SegmentedDownload, EachSegmentFetchesItsRangeAndTheLastRecordHoldsTheFinalCounts) {
  const std::string url = server.url("/f");
  ASSERT_TRUE(download(url).ok());
  EXPECT_EQ(read_all(installer::Download(target()).part()), body);
  auto log = server.log("/f");
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{range(0, 24 * MiB), range(kSecondStart, 48 * MiB)}));
  EXPECT_EQ(record(), (SegState{url, kSize, {{0, 24 * MiB, kSecondStart}, {kSecondStart, 48 * MiB, 24 * MiB}}, kTag}));
  EXPECT_EQ(if_ranges(), (std::vector<std::string>{kTag, kTag})) << "each range only of the version planned";
  EXPECT_EQ(counters->done, kSize);
}

TEST_F(SegmentedDownload, ARecordOfTheSameUrlAndSizeResumesOnlyTheUnfinishedSegmentsWhereTheyStopped) {
  const std::string url = server.url("/f");
  // The first segment is complete, the second has its first MiB.
  std::string part = body;
  std::fill(part.begin() + static_cast<long>(kSecondStart + MiB), part.end(), '\0');
  write_text(installer::Download(target()).part(), part);
  write_text(installer::Download(target()).record(),
             seg_state_json({url, kSize, {{0, 24 * MiB, kSecondStart}, {kSecondStart, 48 * MiB, MiB}}, kTag}));
  ASSERT_TRUE(download(url).ok());
  EXPECT_EQ(server.log("/f"), (std::vector<std::string>{range(kSecondStart + MiB, 48 * MiB)}));
  EXPECT_EQ(read_all(installer::Download(target()).part()), body);
}

TEST_F(SegmentedDownload, ARecordThatDoesNotFitStartsANewPlanOverAnEmptiedPart) {
  const std::string url = server.url("/f");
  const std::string half = seg_state_json({url, kSize, {{0, 24 * MiB, kSecondStart}, {kSecondStart, 48 * MiB, 0}}, kTag});
  struct Case {
    const char* name;
    std::string record;
    std::uint64_t part_size;
  } cases[] = {
      {"another URL", seg_state_json({server.url("/other"), kSize, {{0, 24 * MiB, kSecondStart}, {kSecondStart, 48 * MiB, 0}}, kTag}), kSize},
      {"another size", seg_state_json({url, kSize + 1, {{0, 24 * MiB, kSecondStart}, {kSecondStart, 48 * MiB + 1, 0}}, kTag}), kSize},
      {"a part of another length", half, kSize - 1},
      {"a triple of two numbers", R"({"url":")" + url + R"(","total":50331649,"segs":[[0,25165824],[25165825,50331648,0]],"validator":"\"v1\""})", kSize},
      {"segments that claim more than they hold", seg_state_json({url, kSize, {{0, 24 * MiB, kSize}, {kSecondStart, 48 * MiB, 0}}, kTag}), kSize},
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

// A record is taken up only while the server still has the version whose bytes it counts: its
// validator, sent as If-Range, a fresh probe must not name another one and each answer must name
// it again; a record of no known version, or answers that name none, only for a file with a
// SHA-256. Otherwise the file comes whole, of the server's version.
TEST_F(SegmentedDownload, ARecordIsTakenUpOnlyForTheVersionTheServerStillHas) {
  const std::string url = server.url("/f");
  const std::string next = file_bytes(kSize, 2);  // the server's new version, of the same size
  const std::string resumed = range(kSecondStart + MiB, 48 * MiB);
  const std::vector<std::string> new_plan = {range(0, 24 * MiB), range(kSecondStart, 48 * MiB)};
  struct Case {
    const char* name;
    std::optional<std::string> recorded;  // the record's validator
    std::optional<std::string> probed;    // what a fresh probe named
    bool checksummed;
    std::string served;                   // the server's version now: "v1" (kTag) or "v2"
    bool honour_if_range;
    std::vector<std::string> gets;        // the GETs sent, sorted
    bool partial_names_version = true;    // the server's 206 names its version
  } cases[] = {
      {"the same version", kTag, kTag, false, "v1", true, {resumed}},
      {"the same version, no probe", kTag, std::nullopt, false, "v1", true, {resumed}},
      {"a probe names another version", kTag, "\"v2\"", false, "v2", true, new_plan},
      {"no known version, no sha256", std::nullopt, kTag, false, "v1", true, new_plan},
      {"no known version, a sha256 to check", std::nullopt, kTag, true, "v1", true, {resumed}},
      // The server changed after the probe: If-Range answers with the whole file.
      {"changed after the probe", kTag, kTag, false, "v2", true, {"GET /f", resumed}},
      // A server that does not honour If-Range still names its version in the answer.
      {"changed, If-Range not honoured", kTag, kTag, false, "v2", false, {"GET /f", resumed}},
      {"changed, If-Range not honoured, a 206 that names no version", kTag, kTag, false, "v2", false,
       {"GET /f", resumed}, false},
      {"a 206 that names no version, a sha256 to check", kTag, kTag, true, "v1", true, {resumed}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedFile file{.body = c.served == "v1" ? body : next, .honour_if_range = c.honour_if_range,
                    .partial_names_version = c.partial_names_version};
    file.etag = c.served == "v1" ? kTag : "\"v2\"";
    server.put("/f", std::move(file));
    std::string part = body;
    std::fill(part.begin() + static_cast<long>(kSecondStart + MiB), part.end(), '\0');
    write_text(installer::Download(target()).part(), part);
    SegState held{url, kSize, {{0, 24 * MiB, kSecondStart}, {kSecondStart, 48 * MiB, MiB}}, c.recorded};
    write_text(installer::Download(target()).record(), seg_state_json(held));
    const auto before = server.log("/f").size();
    FetchContext checked = ctx();
    checked.checksummed = c.checksummed;
    counters = std::make_shared<ByteCounters>();
    ASSERT_TRUE(run(download_segmented(checked, url, target(), kSize, counters, c.probed)).ok());
    auto log = server.log("/f");
    log.erase(log.begin(), log.begin() + static_cast<long>(before));
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, c.gets);
    EXPECT_TRUE(read_all(installer::Download(target()).part()) == (c.served == "v1" ? body : next))
        << "the .part is not all of the server's version";
  }
}

TEST_F(SegmentedDownload, AServerThatIgnoresRangesGetsTheFileDownloadedAsOneStream) {
  serve(ServedFile{.body = body, .honour_ranges = false});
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
  serve(ServedFile{.body = body, .stall_after = 3 * MiB});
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
  serve(ServedFile{.body = body, .unavailable_first = 1});
  ASSERT_TRUE(download(server.url("/f")).ok());
  EXPECT_EQ(read_all(installer::Download(target()).part()), body);
  EXPECT_EQ(server.log("/f").size(), 3u);
}

TEST_F(SegmentedDownload, AnswersForAnotherRangeNeverLandInASegmentsRegion) {
  const std::string url = server.url("/f");
  serve(ServedFile{.body = body, .misplace = 7});
  const base::Status s = download(url);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "GET " + url + ": the answer's Content-Range is not bytes 0-25165824/50331649");
  EXPECT_EQ(server.log("/f").size(), 12u);  // each segment: the first attempt and 5 retries
  EXPECT_EQ(read_all(installer::Download(target()).part()), std::string(kSize, '\0'));
}

}  // namespace
}  // namespace installer
