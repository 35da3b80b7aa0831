/*
 * Runs the single-stream download against a local server and checks what it leaves behind: the
 * .part, the recorded validator, the counters, the requests sent and the error text. A test puts a
 * file on the server, may lay down a .part and a record as an earlier attempt would have, and then
 * runs the transfer. The counters are shared with the running transfer, so a test can follow its
 * progress through them and cancel it. The table-driven tests reuse one target path, so a case has
 * to clear or overwrite what the one before it left.
 */
#include "installer/src/fetch/stream_download.h"

#include <gtest/gtest.h>

#include "installer/src/paths/download.h"
#include "installer/tests/fetch/transfer_fixture.h"
#include "platform/env/forwarding_env.h"
#include "tests/support/eventually.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using namespace installertest;
using testsupport::write_text;

// The version the server has, as its answers name it.
const std::string kTag = "\"v1\"";

class StreamDownload : public installertest::TransferTest {
 protected:
  // Runs to the end with sleeps passing at once on the fake clock, so it suits only transfers that
  // need no action from the test midway; those that do are spawned instead. No probed version is
  // passed.
  base::Status download(const std::string& path = "/f") {
    return run(download_stream(ctx(), server.url(path), target(), counters));
  }
};

TEST_F(StreamDownload, FetchesTheWholeFileIntoThePartAndLearnsItsLength) {
  // The 17 bytes past a whole MiB leave a last block that is not full, which must still reach the
  // .part.
  const std::string body = file_bytes(3 * MiB + 17);
  server.put("/f", ServedFile{.body = body});
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(read_all(installer::Download(target()).part()), body);
  // The transfer ends with the bytes in the .part; it does not create the target itself.
  EXPECT_FALSE(exists(target()));
  EXPECT_EQ(counters->done, body.size());
  EXPECT_EQ(counters->total, body.size());
  EXPECT_EQ(server.log("/f"), (std::vector<std::string>{"GET /f"}));
}

// The length of the .part decides the range asked for: 10,000 bytes held give "bytes=10000-". The
// answer then decides between appending, starting over, finishing and failing.
TEST_F(StreamDownload, ResumesFromThePartAsTheServerAnswersTheRange) {
  const std::string body = file_bytes(2 * MiB);
  const std::string url = server.url("/f");
  struct Case {
    const char* name;
    std::string part;         // held before
    bool honour_ranges;
    std::uint64_t misplace;
    std::string error;        // empty: success
    std::string part_after;   // "<missing>" when removed
  } cases[] = {
      {"206 appends", body.substr(0, 10 * 1000), true, 0, "", body},
      {"200 starts over", body.substr(0, 10 * 1000), false, 0, "", body},
      {"416 with exactly the length held ends at once", body, true, 0, "", body},
      {"416 for a part longer than the file drops it", body + "xyz", true, 0, "GET " + url + ": HTTP 416", "<missing>"},
      {"206 from elsewhere is refused", body.substr(0, 1000), true, 5,
       "GET " + url + ": the answer's Content-Range does not start at byte 1000", body.substr(0, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.put("/f", ServedFile{.body = body, .honour_ranges = c.honour_ranges, .misplace = c.misplace, .etag = kTag});
    write_text(installer::Download(target()).part(), c.part);
    // Without a recorded validator the bytes held would be of no known version, and the transfer
    // would send a plain GET instead of the range this test is about.
    write_text(installer::Download(target()).stream_record(), kTag);
    // New counters for each case, or the bytes counted by the previous one would still be in done.
    counters = std::make_shared<ByteCounters>();
    const base::Status s = download();
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error);
    EXPECT_EQ(read_all(installer::Download(target()).part()), c.part_after);
    EXPECT_EQ(server.log("/f").back(), "GET /f bytes=" + std::to_string(c.part.size()) + "-");
    // When the .part already holds the whole file or more, no body needs to arrive, so done is
    // checked only for a successful case that had bytes left to fetch.
    if (c.error.empty() && c.part.size() < body.size()) {
      EXPECT_EQ(counters->done, body.size());
    }
    // The refused 206 leaves its .part in place, so it is removed here rather than left for
    // whatever comes next.
    std::filesystem::remove(installer::Download(target()).part());
  }
}

// A .part is continued only while the server still has the version of its bytes: the recorded
// validator goes out as If-Range, a fresh probe must not name another one and the answer must
// name it again; a .part of no known version, or an answer that names none, only for a file with
// a SHA-256. Otherwise the stream starts over and records the version it gets. A .part as long as
// the file is complete on a 416 only on the same terms: a new version may have the same length.
TEST_F(StreamDownload, APartIsContinuedOnlyForTheVersionTheServerStillHas) {
  const std::string body = file_bytes(2 * MiB);
  // With equal sizes a length check cannot tell the two versions apart; only the validator or the
  // content can.
  const std::string next = file_bytes(2 * MiB, 2);  // a new version of the same size
  const std::string date = "Tue, 02 Jan 2024 10:00:00 GMT";
  const std::string resumed = "GET /f bytes=1000-";
  // A .part of 2,097,152 bytes asks for "bytes=2097152-", one past the last byte, which a server
  // with a file of that length answers with 416.
  const std::string past_the_end = "GET /f bytes=" + std::to_string(body.size()) + "-";
  const std::size_t whole = body.size();
  struct Case {
    const char* name;
    std::optional<std::string> recorded;  // the .part's validator
    std::optional<std::string> probed;    // what a fresh probe named
    bool checksummed;
    bool changed;                         // the server has `next` (its ETag "v2") instead of `body`
    bool honour_if_range;
    std::string get;                      // the GET sent
    std::string if_range;                 // and its If-Range ("" for none)
    std::string error;                    // empty: success
    std::string record_after;             // the .part's validator afterwards
    bool partial_names_version = true;    // the server's 206 or 416 names its version
    std::size_t held = 1000;              // bytes of `body` in the .part
  } cases[] = {
      {"the same version", kTag, std::nullopt, false, false, true, resumed, kTag, "", kTag},
      {"the same version, probed", kTag, kTag, false, false, true, resumed, kTag, "", kTag},
      {"by date", date, std::nullopt, false, false, true, resumed, date, "", date},
      {"changed: the whole file with 200", kTag, std::nullopt, false, true, true, resumed, kTag, "", "\"v2\""},
      {"a probe names another version", kTag, "\"v2\"", false, true, true, "GET /f", "", "", "\"v2\""},
      {"no known version, no sha256", std::nullopt, std::nullopt, false, false, true, "GET /f", "", "", kTag},
      {"a validator that is not plain text", "\"v1\"\r\nX: y", std::nullopt, false, false, true, "GET /f", "", "", kTag},
      {"no known version, a sha256 to check", std::nullopt, kTag, true, false, true, resumed, "", "", "<missing>"},
      {"changed, If-Range not honoured", kTag, std::nullopt, false, true, false, resumed, kTag,
       "GET " + server.url("/f") + ": the file changed on the server", "<missing>"},
      {"changed, If-Range not honoured, a 206 that names no version", kTag, std::nullopt, false, true, false, resumed,
       kTag, "GET " + server.url("/f") + ": the answer does not name the version of the bytes held", "<missing>", false},
      {"a 206 that names no version, a sha256 to check", kTag, std::nullopt, true, false, true, resumed, kTag, "", kTag,
       false},
      {"all of it, a 416 that names the version held", kTag, std::nullopt, false, false, true, past_the_end, kTag, "",
       kTag, true, whole},
      {"all of it, changed to the same length, a 416 that names no version", kTag, std::nullopt, false, true, false,
       past_the_end, kTag, "GET " + server.url("/f") + ": the answer does not name the version of the bytes held",
       "<missing>", false, whole},
      {"all of it, changed to the same length, a 416 that names it", kTag, std::nullopt, false, true, false,
       past_the_end, kTag, "GET " + server.url("/f") + ": the file changed on the server", "<missing>", true, whole},
      {"all of it, a 416 that names no version, a sha256 to check", kTag, std::nullopt, true, false, true, past_the_end,
       kTag, "", kTag, false, whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedFile file{.body = c.changed ? next : body, .honour_if_range = c.honour_if_range,
                    .partial_names_version = c.partial_names_version};
    file.etag = c.changed ? "\"v2\"" : kTag;
    // The date belongs to the old version only, so a changed file is never served under the date
    // that the by-date case records.
    file.last_modified = c.changed ? "" : date;
    server.put("/f", std::move(file));
    const Download dl(target());
    // The bytes held are those of the old version even when the server has moved on, so a wrong
    // resume would leave a mix that the comparison below detects.
    write_text(dl.part(), body.substr(0, c.held));
    // With no validator nothing is written, and the case then relies on drop_transfer at the end
    // of the previous round having cleared the old record.
    if (c.recorded) write_text(dl.stream_record(), *c.recorded);
    FetchContext checked = ctx();
    checked.checksummed = c.checksummed;
    counters = std::make_shared<ByteCounters>();
    const base::Status s = run(download_stream(checked, server.url("/f"), target(), counters, std::nullopt, c.probed));
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error);
    // The last request is the one that settled the case. When If-Range meets a changed file, the
    // 200 to the ranged GET already carries the whole new body, so that ranged GET is still the
    // last one.
    const auto last = server.requests().back();
    EXPECT_EQ(last.method + " " + last.target + (last.header("Range") ? " " + *last.header("Range") : ""), c.get);
    EXPECT_EQ(last.header("If-Range").value_or(""), c.if_range);
    if (c.error.empty()) {
      // Compared with == inside EXPECT_TRUE so that a mismatch prints the message and not two
      // strings of 2 MiB.
      EXPECT_TRUE(read_all(dl.part()) == (c.changed ? next : body)) << "the .part is not all of the server's version";
    } else {
      EXPECT_FALSE(exists(dl.part())) << "a .part of another version is not kept for the next attempt";
    }
    // After a version error the record must be gone along with the .part, since a validator
    // without its bytes would describe nothing.
    EXPECT_EQ(read_all(dl.stream_record()), c.record_after);
    // Clears the leftovers of this case, as the next one may expect to start without a record.
    dl.drop_transfer(base::posix_file_ops());
  }
}

TEST_F(StreamDownload, AStatusOutside2xxFailsWithoutAPartFile) {
  const base::Status s = download("/nothing-here");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "GET " + server.url("/nothing-here") + ": HTTP 404");
  EXPECT_FALSE(exists(installer::Download(target()).part()));
}

// A total of 0 stands for an unknown length, while done still counts the bytes that arrived.
TEST_F(StreamDownload, AnAnswerWithoutALengthLeavesTheTotalUnknown) {
  const std::string body = file_bytes(100 * 1000);
  server.put("/f", ServedFile{.body = body, .no_length = true});
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(read_all(installer::Download(target()).part()), body);
  EXPECT_EQ(counters->total, 0u);
  EXPECT_EQ(counters->done, body.size());
}

// A segmented transfer gives the .part its full length from the start, so its size says nothing
// about how much was fetched. Here it is 1 MiB of zeros with 0 bytes done; judged by size it would
// look complete. The segment record marks it as unusable, so the stream begins at byte 0 and the
// record is removed.
TEST_F(StreamDownload, APartLaidOutByASegmentedTransferIsNoPrefixToResumeFrom) {
  const std::string body = file_bytes(MiB);
  server.put("/f", ServedFile{.body = body});
  write_text(installer::Download(target()).part(), std::string(body.size(), '\0'));
  write_text(installer::Download(target()).record(), R"({"url":"x","total":1048576,"segs":[[0,1048575,0]]})");
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(read_all(installer::Download(target()).part()), body);
  EXPECT_FALSE(exists(installer::Download(target()).record()));
  EXPECT_EQ(server.log("/f"), (std::vector<std::string>{"GET /f"}));
}

TEST_F(StreamDownload, ACancelEndsTheTransferAtOnceAndKeepsWhatWasWritten) {
  const std::string body = file_bytes(8 * MiB);
  server.put("/f", ServedFile{.body = body, .stall_after = 5 * MiB});
  auto h = runtime.spawn(download_stream(ctx(), server.url("/f"), target(), counters));
  // Waits until the 5 MiB sent before the stall are counted; cancelling earlier would make the
  // size bounds below depend on timing.
  ASSERT_TRUE(testsupport::eventually([&] { return server.stalled() == 1 && counters->done == 5 * MiB; }));
  counters->cancel = true;
  const auto r = h.wait_for(10s);  // the client looks at the flag at least once a second
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), "cancelled");
  // Written in blocks of 1 MiB: what waited in the buffer is dropped, nothing else.
  const std::string part = read_all(installer::Download(target()).part());
  // Of the 5 MiB received, at most one block of 1 MiB can still be in the buffer, so at least 4
  // MiB are on disk.
  EXPECT_GE(part.size(), 4 * MiB);
  EXPECT_LE(part.size(), 5 * MiB);
  EXPECT_EQ(part, body.substr(0, part.size()));
}

TEST_F(StreamDownload, AStalledAnswerEndsAfterTheReadTimeOut) {
  server.put("/f", ServedFile{.body = file_bytes(4 * MiB), .stall_after = MiB});
  auto h = runtime.spawn(download_stream(ctx(), server.url("/f"), target(), counters));
  // Every byte sent has arrived before the clock moves, or its arrival would restart the wait.
  ASSERT_TRUE(testsupport::eventually([&] { return server.stalled() == 1 && counters->done == MiB; }));
  // One second past the 45 s limit. Only the fake clock moves, so the test does not really wait
  // that long.
  env.fake_clock->advance(46s);
  const auto r = h.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), "read " + server.url("/f") + ": read timed out: nothing arrived for 45 s");
  EXPECT_EQ(r->code(), base::ErrCode::timeout);
}

// A disk that fills up after `room` bytes of the .part.
class FullDiskEnv : public platform::ForwardingEnv {
 public:
  FullDiskEnv(platform::Env& target, std::uint64_t room) : ForwardingEnv(target), ops_(target.files(), room) {}
  base::FileOps& files() override { return ops_; }

 private:
  class Ops : public base::ForwardingFileOps {
   public:
    Ops(base::FileOps& t, std::uint64_t room) : ForwardingFileOps(t), room_(room) {}
    base::Result<std::unique_ptr<base::WritableFile>> open_writable(const std::filesystem::path& p, base::WriteMode how,
                                                                    unsigned mode) override {
      auto f = target_.open_writable(p, how, mode);
      if (!f) return f;
      // A failed open is passed on unchanged; a successful one is wrapped with the full room. The
      // room is counted per opened file, so reopening the .part would start with all of it again.
      return std::unique_ptr<base::WritableFile>(new File(std::move(*f), room_));
    }

   private:
    class File : public base::ForwardingWritableFile {
     public:
      File(std::unique_ptr<base::WritableFile> f, std::uint64_t room) : ForwardingWritableFile(std::move(f)), room_(room) {}
      base::Status append(std::string_view bytes) override {
        // A block that does not fit is refused whole, with nothing written. The check also keeps
        // the unsigned subtraction below from wrapping: with 2 MiB of room, two blocks of 1 MiB
        // pass and a third finds 0 left.
        if (bytes.size() > room_) return base::errno_err(ENOSPC);
        room_ -= bytes.size();
        return file_->append(bytes);
      }

     private:
      std::uint64_t room_;
    };
    std::uint64_t room_;
  };
  // A member because files() returns a reference, which has to stay valid as long as the env is in
  // use.
  Ops ops_;
};

TEST_F(StreamDownload, AWriteFailureIsReportedWithTheSystemsText) {
  server.put("/f", ServedFile{.body = file_bytes(4 * MiB)});
  FullDiskEnv full(env, 2 * MiB);
  // Only the env is swapped; the run time and HTTP client stay those of the fixture, so the
  // failure can come only from writing.
  const base::Status s = run(download_stream(FetchContext{runtime, http, full}, server.url("/f"), target(), counters));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "write: No space left on device (os error 28)");
  // An upper bound and not an exact size, as the limit guarantees only that no more than the room
  // was written.
  EXPECT_LE(read_all(installer::Download(target()).part()).size(), 2 * MiB);
}

}  // namespace
}  // namespace installer
