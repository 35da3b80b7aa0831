/*
 * Checks the file names a download uses on disk and the order in which those files change. The
 * first two tests drive Download alone: whether a file counts as present, and how its side files
 * are named and removed. The others use the transfer fixture: KilledAtAnyStep wraps the file
 * operations so that a callback inspects the folder at the steps in between, and collects what it
 * finds in violations for the test to assert on at the end. The last test swaps in a disk that
 * fills up and reads back the part and its record.
 */
#include "installer/src/paths/download.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto/sha256.h"
#include "base/text/strings.h"
#include "installer/src/fetch/seg_state.h"
#include "installer/src/fetch/segmented_download.h"
#include "installer/tests/fetch/file_faults.h"
#include "installer/tests/fetch/transfer_fixture.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

using namespace installertest;

TEST(DownloadPresence, NeedsTheSizeAndAMatchingSidecarWhenAHashIsGiven) {
  testsupport::TempDir dir("qb-present");
  base::FileOps& files = base::posix_file_ops();
  const std::string file = (dir.path() / "m.bin").string();
  testsupport::write_text(file, "12345");
  const std::string sha = "aa11bb22cc33dd44ee55ff6600778899aa11bb22cc33dd44ee55ff6600778899";
  // Presence rests on the text of the .ok, not on hashing: the digest of 12345 is not aa11..., yet
  // the matching rows pass. White space around either hash and the letter case of the manifest's
  // do not count.
  struct Case {
    const char* name;
    std::optional<std::string> sidecar;
    std::optional<std::uint64_t> size;
    std::optional<std::string> want_sha;
    bool present;
  } cases[] = {
      {"size, no hash, no sidecar", std::nullopt, 5, std::nullopt, true},
      {"wrong size", std::nullopt, 6, std::nullopt, false},
      {"hash without sidecar", std::nullopt, 5, sha, false},
      {"sidecar with a line end", sha + "\n", 5, sha, true},
      {"upper-case hash in the manifest", sha, 5, "  " + base::ascii_upper(sha) + " ", true},
      {"other hash", sha, 5, std::string(64, '0'), false},
  };
  for (const auto& c : cases) {
    // Each row starts without a sidecar, as the one from the row before could otherwise decide the
    // result. Removing a file that is not there is no error.
    std::filesystem::remove(file + ".ok");
    if (c.sidecar) testsupport::write_text(file + ".ok", *c.sidecar);
    EXPECT_EQ(Download(file).present(files, c.size, c.want_sha), c.present) << c.name;
  }
  // A missing file is not present even when neither a size nor a hash is asked for.
  EXPECT_FALSE(Download((dir.path() / "missing").string()).present(files, std::nullopt, std::nullopt));
}

TEST(DownloadNames, SideFilesAreAppendedToTheWholeNameAndRemovedTogether) {
  EXPECT_EQ(Download("/c/model.gguf").unpacking(), "/c/model.gguf.unpacking");
  // Replacing the extension would give both models the name /c/model.unpacking, and one would
  // overwrite the other.
  EXPECT_NE(Download("/c/model.gguf").unpacking(), Download("/c/model.bin").unpacking());
  EXPECT_EQ(Download("/c/weights").unpacking(), "/c/weights.unpacking");
  EXPECT_EQ(Download("/c/a.dmg").part(), "/c/a.dmg.part");
  EXPECT_EQ(Download("/c/a.dmg").record(), "/c/a.dmg.part.json");
  EXPECT_EQ(Download("/c/a.dmg").ok(), "/c/a.dmg.ok");

  testsupport::TempDir dir("qb-partials");
  base::FileOps& files = base::posix_file_ops();
  const Download dl((dir.path() / "a.dmg").string());
  testsupport::write_text(dir.path() / "other", "stays");
  testsupport::write_text(dl.part(), "p");
  dl.remove_all(files);  // only the .part there: no complaint
  EXPECT_FALSE(exists(dl.part()));
  for (const auto& p : {dl.target(), dl.part(), dl.record(), dl.record_side(), dl.ok(), dl.ok_side(), dl.unpacking()}) {
    testsupport::write_text(p, "x");
  }
  dl.remove_all(files);
  // The second call finds none of the seven files and must still return quietly. The one entry
  // counted below is the unrelated file.
  dl.remove_all(files);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// What a run started after a kill -9 at any instant may trust: an .ok only for the bytes it
// names, a .part without a record only as a prefix of the server's file.
class KilledAtAnyStep : public TransferTest {
 protected:
  // Reads through the plain file operations, not checked_env, so that the check adds no steps of
  // its own. A missing .ok or target passes, as nothing is vouched for then.
  void check_at(const std::string& step) {
    base::FileOps& files = base::posix_file_ops();
    const Download dl(target("big.bin"));
    if (auto ok = files.read_file(dl.ok(), 4096); ok && files.stat(dl.target())) {
      const std::string bytes = read_all(dl.target());
      if (base::crypto::sha256_hex(bytes) != *ok) violations.push_back(step + ": the .ok names other bytes");
    }
    if (files.stat(dl.part()) && !files.stat(dl.record())) {
      const std::string part = read_all(dl.part());
      // An empty .part passes; one longer than body fails, since compare then sets a shorter text
      // against it.
      if (body.compare(0, part.size(), part) != 0) violations.push_back(step + ": a .part without a record is no prefix");
    }
  }

  const std::string body = file_bytes(48 * MiB + 1, 7);
  std::vector<std::string> violations;
  // Declared after body and violations, which the callback uses, and before checked_env, which is
  // built from it.
  CrashPoints points{[this](const std::string& step) { check_at(step); }};
  FilesEnv checked_env{env, points};
  FetchContext checked() { return FetchContext{runtime, http, checked_env}; }
};

// The cache held an older file of the same size with its .ok; the new bytes take its place.
TEST_F(KilledAtAnyStep, AnOkNeverVouchesForBytesThatAreNotTheTargets) {
  const Download dl(target("big.bin"));
  // Same size as the new body, so a size check could not tell them apart. The old .ok must be gone
  // before the new bytes get the target's name, and the new .ok may appear only after that;
  // otherwise check_at meets a step where the two disagree.
  const std::string old = file_bytes(body.size(), 3);
  testsupport::write_text(dl.target(), old);
  testsupport::write_text(dl.ok(), base::crypto::sha256_hex(old));
  testsupport::write_text(dl.part(), body);
  ASSERT_TRUE(dl.publish_part(points, base::crypto::sha256_hex(body)).ok());
  EXPECT_EQ(read_all(dl.target()), body);
  EXPECT_EQ(read_all(dl.ok()), base::crypto::sha256_hex(body));
  // Without steps the callback would never run and violations would be empty for nothing. The
  // front() below is evaluated only when its assertion fails, so an empty vector does no harm.
  EXPECT_GT(points.points(), 3);
  EXPECT_TRUE(violations.empty()) << violations.front();
}

TEST_F(KilledAtAnyStep, APartLaidOutForSegmentsIsNeverLeftWithoutItsRecord) {
  server.put("/f", ServedFile{.body = body});
  const auto s = run(download_segmented(checked(), server.url("/f"), target("big.bin"), body.size(), counters));
  ASSERT_TRUE(s.ok()) << s.error();
  // download_segmented ends with the whole body in the .part; the final name is given by
  // publish_part.
  EXPECT_EQ(read_all(Download(target("big.bin")).part()), body);
  EXPECT_GT(points.points(), 48);
  EXPECT_TRUE(violations.empty()) << violations.front();
}

TEST_F(TransferTest, AFullDiskEndsASegmentedTransferAtOnceAndKeepsWhatIsOnDisk) {
  const std::string body = file_bytes(48 * MiB + 1, 5);
  server.put("/f", ServedFile{.body = body});
  // Room for 5 MiB of a body of 48 MiB + 1, so the disk fills while the two segments, about 24 MiB
  // each, are far from their end.
  FillingDisk disk(5 * MiB);
  FilesEnv full{env, disk};
  const auto s = run(download_segmented(FetchContext{runtime, http, full}, server.url("/f"), target("big.bin"),
                                        body.size(), counters));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "write: No space left on device (os error 28)");
  EXPECT_EQ(server.log("/f").size(), 2u) << "one request per segment, none again";
  const auto record = read_seg_state(read_all(Download(target("big.bin")).record()));
  ASSERT_TRUE(record.has_value()) << "the next run resumes from the record";
  const std::string part = read_all(Download(target("big.bin")).part());
  // done counts bytes from start. What the record claims must be in the .part with the right
  // content; bytes beyond that count are not looked at.
  for (const auto& seg : record->segs) EXPECT_EQ(part.substr(seg.start, seg.done), body.substr(seg.start, seg.done));
}

}  // namespace
}  // namespace installer
