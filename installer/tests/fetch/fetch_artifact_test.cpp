/*
 * Runs whole fetches of an artifact against the loopback server and checks them from three sides:
 * the returned file or error text, the server's request log, and the files left in the cache
 * folder. A remote fetch probes the candidate URLs with HEAD, transfers the chosen one into a
 * .part, checks it and renames it into place, with an .ok where the manifest gives a hash. Cached,
 * installed and bundled sources take shorter ways through the same call. Several tests clear the
 * cache between rows, because a file that is present would not be transferred again.
 */
#include "installer/src/fetch/fetch_artifact.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/text/strings.h"
#include "installer/src/paths/download.h"
#include "installer/src/paths/source_rules.h"
#include "installer/src/paths/folders.h"
#include "installer/tests/fetch/file_faults.h"
#include "installer/tests/fetch/transfer_fixture.h"
#include "installer/tests/support/engine_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/off_machine_proxy.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using namespace installertest;
using testsupport::write_text;

class FetchArtifact : public installertest::EngineFetchTest {
 protected:
  // Blocks until the fetch has ended, retries included. Where the test has to move the clock
  // itself, it spawns fetch_artifact instead.
  base::Result<FetchedFile> fetch(const std::shared_ptr<FetchJob>& j) { return run(fetch_artifact(engine, j)); }
  std::vector<std::string> infos() const { return sink->dumps("engine:log"); }
};

TEST_F(FetchArtifact, TakesTheFirstCandidateThatAnswersItsHeadAndSaysSoWhenItIsAMirror) {
  const std::string body = file_bytes(1000);
  server.put("/mirror/a.dmg", ServedFile{.body = body});
  server.put("/feed/a.dmg", ServedFile{.body = body});
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::string used;  // path on the server that served the GET
    bool logged;
  } cases[] = {
      {"the feed answers", {server.url("/feed/a.dmg"), server.url("/mirror/a.dmg")}, "/feed/a.dmg", false},
      {"the feed has no such file", {server.url("/feed/none.dmg"), server.url("/mirror/a.dmg")}, "/mirror/a.dmg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(sandbox.path() / "cache");
    // The server's log grows over the rows, so requests are counted as a difference.
    const auto before = server.log(c.used).size();
    const auto got = fetch(job(artifact("a.dmg"), remote(c.urls)));
    ASSERT_TRUE(got.ok()) << got.error();
    // The second member is true for a file in the cache and false for one already at its
    // destination, as the installed kind further down shows.
    EXPECT_EQ(*got, (FetchedFile{cached("a.dmg"), true}));
    EXPECT_EQ(read_all(cached("a.dmg")), body);
    EXPECT_EQ(server.log(c.used).back(), "GET " + c.used);
    EXPECT_EQ(server.log(c.used).size(), before + 2);  // the HEAD that chose it, the GET
  }
  const auto events = sink->events();
  // One event for both rows together: the row served by the feed is silent, the one that fell back
  // to the mirror says so.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "engine:log");
  EXPECT_EQ(events[0].payload["comp"], "comp");
  EXPECT_EQ(events[0].payload["level"], "info");
  EXPECT_EQ(events[0].payload["text"], "a.dmg not on the Corvantis feed — using its upstream mirror");
}

TEST_F(FetchArtifact, AFeedThatDoesNotAnswerItsHeadWithin8SecondsGivesWayToTheMirror) {
  server.put("/feed/a.dmg", ServedFile{.body = "feed", .stall_head = true});
  server.put("/mirror/a.dmg", ServedFile{.body = "mirror"});
  // Spawned, not run through fetch: the clock may move only once the server holds the HEAD open,
  // otherwise the 8 s could pass before the probe had begun to wait. 8001 ms is one millisecond
  // past the limit.
  auto h = runtime.spawn(fetch_artifact(engine, job(artifact("a.dmg"), remote({server.url("/feed/a.dmg"), server.url("/mirror/a.dmg")}))));
  ASSERT_TRUE(testsupport::eventually([&] { return server.stalled() == 1; }));
  env.fake_clock->advance(8001ms);
  const auto got = installertest::drive(runtime, *env.fake_clock, h);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(read_all(cached("a.dmg")), "mirror");
}

TEST_F(FetchArtifact, WhenNoCandidateAnswersTheFirstIsTriedAnyway) {
  // Neither path was put on the server, so both probes fail. The transfer then stays with the
  // first URL for all six tries; the mirror sees its one HEAD and no GET.
  const auto got = fetch(job(artifact("a.dmg"), remote({server.url("/feed/a.dmg"), server.url("/mirror/a.dmg")})));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "GET " + server.url("/feed/a.dmg") + ": HTTP 404");
  const auto log = server.log("/feed/a.dmg");
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("GET /feed/a.dmg")), 6);  // 5 retries
  EXPECT_EQ(server.log("/mirror/a.dmg"), (std::vector<std::string>{"HEAD /mirror/a.dmg"}));
  EXPECT_TRUE(infos().empty());
}

// Between tries the job says when the next one begins, which one of how many it is, and why the
// last one failed (the progress counts down to it).
TEST_F(FetchArtifact, WhileItWaitsBetweenTriesTheJobSaysWhenTheNextBeginsAndWhyTheLastFailed) {
  auto j = job(artifact("a.dmg"), remote({server.url("/feed/a.dmg")}));
  auto h = runtime.spawn(fetch_artifact(engine, j));
  std::vector<std::chrono::milliseconds> waits;
  // Five pauses lie between six tries: at i = 0 the job announces try 2 of 6, at i = 4 try 6 of 6.
  // The waits can be compared exactly because the fake clock stands still until this loop advances
  // it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(testsupport::eventually([&] { return j->try_pause().has_value(); })) << i;
    const TryPause pause = *j->try_pause();
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause.until - env.fake_clock->now()));
    EXPECT_EQ(pause.next, i + 2);
    EXPECT_EQ(pause.tries, 6);
    EXPECT_EQ(pause.why, "GET " + server.url("/feed/a.dmg") + ": HTTP 404");
    env.fake_clock->advance(pause.until - env.fake_clock->now());
    // Wait until the job has left this pause, or the next turn would read the same one again. It
    // may already be in the following pause, which has another until.
    ASSERT_TRUE(testsupport::eventually([&] {
      const auto now = j->try_pause();
      return !now || now->until != pause.until;
    })) << i;
  }
  const auto got = installertest::drive(runtime, *env.fake_clock, h);
  EXPECT_FALSE(got.ok());
  // Each wait is twice the one before, 24.8 s in all. After the sixth try there is no next one, so
  // no pause is left to report.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{800ms, 1600ms, 3200ms, 6400ms, 12800ms}));
  EXPECT_FALSE(j->try_pause().has_value());
}

TEST_F(FetchArtifact, WithoutACandidateThereIsNothingToFetch) {
  // An empty list must end in an error, since there is no first URL to fall back on.
  const auto got = fetch(job(artifact("a.dmg"), remote({})));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "no download URL");
}

TEST_F(FetchArtifact, PlainHttpOffThisMachineIsOnlyTakenWithAChecksum) {
  // HTTP in capitals is the same scheme. Both candidates are refused and the error names the
  // first; not even a HEAD goes out.
  const auto got = fetch(job(artifact("a.dmg"), remote({"http://files.example/a.dmg", "HTTP://10.0.0.8/a.dmg"})));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "refusing http://files.example/a.dmg: a download over plain http needs a sha256 in the manifest");
  EXPECT_TRUE(server.requests().empty());

  struct Case {
    const char* url;
    bool needs;
  } cases[] = {
      {"http://files.example/a", true},   {"HTTP://10.0.0.8/a", true},        {"http://127.0.0.1:9/a", false},
      {"http://127.8.9.10/a", false},     {"http://localhost:80/a", false},   {"http://[::1]:8080/a", false},
      {"https://files.example/a", false}, {"http://127.0.0.1.example/a", true}, {"http://user@127.0.0.1@evil/a", true},
      {"http://127.0.0.1\\@evil/a", true}, {"http://1270.0.0.1/a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_checksum(c.url), c.needs) << c.url;
}

// Every hop of a redirect is held to the rules of the URL the manifest gave, the HEAD probe's as
// the transfer's, and one that cannot be read as a URL is refused: nothing reaches the other
// machine.
TEST_F(FetchArtifact, ARedirectCannotLeadAroundThePlainHttpRule) {
  // The second location holds a real tab, which no URL may contain; the message shows it as the
  // four characters \x09.
  struct Case {
    std::string location;
    std::string error;
  } cases[] = {
      {"http://files.invalid/a.dmg",
       "refusing http://files.invalid/a.dmg: a download over plain http needs a sha256 in the manifest"},
      {"http://files.invalid/a\tb.dmg",
       "refusing a redirect to a location that is not a URL: http://files.invalid/a\\x09b.dmg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // The same redirect answers HEAD and GET. With the probe's refused no candidate has answered,
    // so the first is tried anyway, and its GET ends in the error the job reports.
    server.put("/r/a.dmg", ServedFile{.body = "", .status = 302, .location = c.location});
    const auto before = server.log("/r/a.dmg").size();
    // In place only while the fetch runs, so that a request meant for another machine shows up in
    // seen(), which has to be read before the reset.
    std::optional<testsupport::OffMachineProxy> offsite(std::in_place);
    const auto got = fetch(job(artifact("a.dmg"), remote({server.url("/r/a.dmg")})));
    EXPECT_EQ(offsite->seen(), std::vector<std::string>{});
    offsite.reset();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    auto log = server.log("/r/a.dmg");
    log.erase(log.begin(), log.begin() + static_cast<long>(before));
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("GET /r/a.dmg")), 1) << "refused at once, not retried";
    EXPECT_FALSE(exists(cached("a.dmg")));
    EXPECT_FALSE(exists(Download(cached("a.dmg")).part()));
  }
}

// Failures that another attempt cannot mend are said at once: a URL of another scheme, a full
// disk or one that turned read-only, a server whose file has another size than the manifest's.
TEST_F(FetchArtifact, WhatRetryingCannotMendIsNotRetried) {
  // Neither scheme is http or https, so no candidate is usable. The refusal names the first one
  // and comes before any request.
  const auto refused = fetch(job(artifact("a.dmg"), remote({"file:///etc/passwd", "ftp://files.example/a.dmg"})));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refusing file:///etc/passwd: only http and https URLs are downloaded");
  EXPECT_TRUE(server.requests().empty());

  const auto gets = [&](const std::string& path) {
    const auto log = server.log(path);
    return std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("GET"); });
  };
  // The manifest lists a file of another size: as one stream (under 48 MiB) and in segments.
  struct SizeCase {
    const char* name;
    std::uint64_t served;
    std::uint64_t listed;
    std::string error;
  } sizes[] = {
      {"one stream", 3 * MiB + 100, 3 * MiB, "size mismatch: the server's file has 3145828 bytes, expected 3145728"},
      {"in segments", 48 * MiB + 101, 48 * MiB + 1,
       "size mismatch: the server's file has 50331749 bytes, expected 50331649"},
  };
  // Both served files are 100 bytes over the listed size, for example 3 MiB + 100 = 3145828
  // against 3145728. The served size is part of the path, so each row has a request log of its
  // own.
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.name);
    const std::string path = "/f/" + std::to_string(c.served) + ".bin";
    server.put(path, ServedFile{.body = file_bytes(c.served)});
    const auto got = fetch(job(artifact("big.bin", c.listed), remote({server.url(path)})));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    // An upper bound: the larger file has two segments, and the mismatch seen by one may end the
    // transfer before the other has asked.
    EXPECT_LE(gets(path), 2) << "one request per segment, none again";
    std::filesystem::remove_all(sandbox.path() / "cache");
  }

  // The disk fills up (or turns read-only) during a segmented transfer: said at once, and what
  // was written stays with its record for the next run.
  const std::string body = file_bytes(48 * MiB + 1, 5);
  server.put("/f/full.bin", ServedFile{.body = body});
  // A full disk names the folder the file was going to.
  const std::string folder = std::filesystem::path(cached("full.bin")).parent_path().string();
  // Only the full disk gets the folder added to its message; a read-only file system keeps the
  // plain write error.
  struct DiskCase {
    int errnum;
    std::string error;
  } disks[] = {{ENOSPC, "write: No space left on device (os error 28) — the disk that holds " + folder + " is full"},
               {EROFS, "write: Read-only file system (os error 30)"}};
  for (const auto& c : disks) {
    SCOPED_TRACE(c.error);
    FillingDisk disk(5 * MiB, c.errnum);
    // The disk lives for one turn of the loop, so env must let go of it before the turn ends and
    // before an ASSERT can return from the test.
    env.file_ops = &disk;
    const std::size_t before = gets("/f/full.bin");
    const auto got = fetch(job(artifact("full.bin", body.size()), remote({server.url("/f/full.bin")})));
    env.file_ops = nullptr;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(gets("/f/full.bin") - before, 2u) << "one request per segment, no attempt after it";
    const Download dl(cached("full.bin"));
    // The record is what makes a segmented .part usable: the part can have gaps, and its size
    // alone does not tell which bytes have arrived.
    EXPECT_TRUE(exists(dl.record())) << "the next run resumes from the record";
    EXPECT_FALSE(exists(dl.target()));
    std::filesystem::remove_all(sandbox.path() / "cache");
  }
}

// The copy out of the installer file goes into the installer's cache: a full disk names it.
TEST_F(FetchArtifact, ACopyOutOfTheInstallerFileOntoAFullDiskNamesTheCache) {
  const std::string exe = (sandbox.path() / "installer").string();
  const std::string carried = file_bytes(3 * MiB);
  write_text(exe, "EXECUTABLE" + carried);
  PayloadLocations::Overlay overlay{exe, {}};
  // The entry says where the file lies in the executable: it starts at byte 10, the length of the
  // word EXECUTABLE, and runs for 3 MiB. The engine is then built again, before job() takes the
  // payload from it.
  overlay.table["m.gguf"] = OverlayEntry{"m.gguf", 10, carried.size(), std::nullopt};
  build(PayloadLocations{std::move(overlay)});
  // Room for 1 MiB of 3, so the copy breaks off part way. The message names the installer's cache
  // folder, not the channel folder below it.
  FillingDisk disk(1 * MiB);
  env.file_ops = &disk;
  const auto got = fetch(job(artifact("m.gguf"), ArtifactSource{ArtifactSource::Kind::bundled, "", {}}));
  env.file_ops = nullptr;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "write: No space left on device (os error 28) — the disk that holds " +
                             (sandbox.path() / "cache/Corvantis/installer").string() + " is full");
}

TEST_F(FetchArtifact, FailuresSayWhyAndLeaveWhatALaterAttemptCanUse) {
  const std::string body = file_bytes(3 * MiB);
  const std::string digest = base::crypto::sha256_hex(body);
  const std::string wrong(64, 'a');
  server.put("/f/a.dmg", ServedFile{.body = body});
  // Neither row leaves a .part, since a later attempt would build on bytes already known to be
  // wrong. The first lists one byte more than is served, 3145729 against 3145728; the second has
  // the right size and fails only at the hash.
  struct Case {
    const char* name;
    Artifact art;
    std::string error;
    bool part_left;
  } cases[] = {
      {"size mismatch", artifact("a.dmg", body.size() + 1), "size mismatch: the server's file has 3145728 bytes, expected 3145729", false},
      {"checksum mismatch", artifact("a.dmg", body.size(), wrong),
       "checksum mismatch for a.dmg (expected " + wrong + ", got " + digest + ")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fetch(job(c.art, remote({server.url("/f/a.dmg")})));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(exists(installer::Download(cached("a.dmg")).part()), c.part_left);
    EXPECT_FALSE(exists(cached("a.dmg")));
    EXPECT_FALSE(exists(installer::Download(cached("a.dmg")).ok()));
    std::filesystem::remove_all(sandbox.path() / "cache");
  }
}

TEST_F(FetchArtifact, AStalledTransferTimesOutAndIsRetriedFromWhatArrived) {
  // Six tries bring at most 6 * 1048676 = 6292056 bytes of the 16 MiB, so the file cannot be
  // finished and the tries must run out. 16 MiB is also below the size at which a file goes in
  // segments, so each try is one request.
  constexpr std::uint64_t kPerAttempt = MiB + 100;  // each answer stalls after this many bytes
  server.put("/f/a.dmg", ServedFile{.body = file_bytes(16 * MiB), .stall_after = kPerAttempt});
  auto j = job(artifact("a.dmg"), remote({server.url("/f/a.dmg")}));
  auto h = runtime.spawn(fetch_artifact(engine, j));
  // Where each GET started (the Range asked for, 0 without one).
  const auto starts = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& line : server.log("/f/a.dmg")) {
      if (line.rfind("GET", 0) != 0) continue;
      const auto eq = line.find("bytes=");
      // A resumed GET ends in an open range such as bytes=1048576-. The length, size - eq - 7,
      // leaves out the six characters of bytes= and the closing dash.
      out.push_back(eq == std::string::npos ? 0 : *base::parse_u64_decimal(line.substr(eq + 6, line.size() - eq - 7)));
    }
    return out;
  };
  std::size_t seen = 0;
  std::vector<bool> last_try;  // whether the stalled try was marked the last, at each stall
  // The clock moves once per stall, when three things agree: the server has stalled more often
  // than seen, there are seen + 1 GETs, and done has reached the start of this try plus
  // kPerAttempt. For the first try that is 0 + 1048676.
  ASSERT_TRUE(drive_until([&] {
    if (h.done()) return true;
    const auto s = starts();
    // Every byte sent has arrived before the clock moves, or its arrival would restart the wait.
    if (static_cast<std::size_t>(server.stalled()) > seen && s.size() == seen + 1 &&
        j->counters->done == s.back() + kPerAttempt) {
      ++seen;
      // Read while the try is still stalled, because the flag describes the try in progress.
      last_try.push_back(j->last_try.load());
      env.fake_clock->advance(46s);  // the read time-out of the stalled attempt
    }
    return false;
  })) << seen << " stalls seen, " << j->counters->done << " done";
  const auto got = *h.wait_for(1s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "read " + server.url("/f/a.dmg") + ": read timed out: nothing arrived for 45 s");
  EXPECT_EQ(seen, 6u);  // the first attempt and 5 retries
  EXPECT_EQ(last_try, (std::vector<bool>{false, false, false, false, false, true})) << "only the sixth has none after it";
  // Each attempt resumed after what the one before had written: its whole 1 MiB blocks, and the
  // rest only when it came in one piece with the block.
  const auto s = starts();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0], 0u);
  // A step lies between 1048576 and 1048676 bytes. Whether the 100 bytes after the block are kept
  // depends on how they arrived, so an exact value would fail by chance.
  for (std::size_t i = 1; i < s.size(); ++i) {
    EXPECT_GE(s[i] - s[i - 1], MiB);
    EXPECT_LE(s[i] - s[i - 1], kPerAttempt);
  }
  // No seventh request shows where the sixth try stopped, so the size of the .part is held to the
  // same bounds instead.
  const auto part = read_all(installer::Download(cached("a.dmg")).part()).size();
  EXPECT_GE(part, s.back() + MiB);
  EXPECT_LE(part, s.back() + kPerAttempt);
}

TEST_F(FetchArtifact, AVerifiedDownloadIsRenamedIntoPlaceWithItsSidecar) {
  const std::string body = file_bytes(2 * MiB + 3);
  const std::string digest = base::crypto::sha256_hex(body);
  server.put("/f/a.dmg", ServedFile{.body = body});
  // The manifest's hash comes in capitals with white space around it, while the sidecar must end
  // up with the plain digest.
  auto j = job(artifact("a.dmg", body.size(), "  " + base::ascii_upper(digest) + "\n"), remote({server.url("/f/a.dmg")}));
  const auto got = fetch(j);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(read_all(cached("a.dmg")), body);
  EXPECT_EQ(read_all(installer::Download(cached("a.dmg")).ok()), digest);
  EXPECT_FALSE(exists(installer::Download(cached("a.dmg")).part()));
  // verified counts the bytes hashed, here the whole file. The phase reads fetching after the hash
  // as well.
  EXPECT_EQ(j->counters->verified, body.size());
  EXPECT_EQ(j->phase(), Phase::fetching);

  // Present and verified: only the probes go out.
  const auto before = server.log("/f/a.dmg").size();
  auto again = job(artifact("a.dmg", body.size(), digest), remote({server.url("/f/a.dmg")}));
  ASSERT_TRUE(fetch(again).ok());
  // One request more, the HEAD of the probe: size and .ok match, so nothing is transferred. done
  // is set to the full size all the same, so that the progress is complete.
  EXPECT_EQ(server.log("/f/a.dmg").size(), before + 1);
  EXPECT_EQ(again->counters->done, body.size());
}

TEST_F(FetchArtifact, TheManifestsSizeWinsAndStalePartsAreDropped) {
  const std::string body = file_bytes(MiB);
  // In the first row the .part is a true prefix of 1000 bytes, in the second it is 4 bytes longer
  // than the file. Neither is resumed, as the last request has no range. total ends at the listed
  // 1048576, not at the 1048581 that the first row's HEAD announces.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> head_length;
    std::string part;  // held before
  } cases[] = {
      {"the server announces another length", body.size() + 5, body.substr(0, 1000)},
      {"a part longer than the file", std::nullopt, body + "tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.put("/f/a.dmg", ServedFile{.body = body, .head_length = c.head_length});
    // The .part is written before the fetch, so the channel folder has to exist already.
    std::filesystem::create_directories(sandbox.path() / "cache/Corvantis/installer/chan");
    write_text(installer::Download(cached("a.dmg")).part(), c.part);
    auto j = job(artifact("a.dmg", body.size()), remote({server.url("/f/a.dmg")}));
    const auto got = fetch(j);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(server.log("/f/a.dmg").back(), "GET /f/a.dmg");  // from the start
    EXPECT_EQ(read_all(cached("a.dmg")), body);
    EXPECT_EQ(j->counters->total, body.size());
    std::filesystem::remove_all(sandbox.path() / "cache");
  }
}

TEST_F(FetchArtifact, LargeFilesOnServersThatTakeRangesGoInSegments) {
  // The limit is inclusive: exactly 48 MiB goes in two segments. One byte less goes in one stream,
  // and so does the full 48 MiB when the server does not advertise ranges.
  struct Case {
    std::uint64_t size;
    bool ranges;
    std::size_t range_requests;
  } cases[] = {{48 * MiB, true, 2}, {48 * MiB - 1, true, 0}, {48 * MiB, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.ranges ? " ranges" : " no ranges"));
    const std::string body = file_bytes(c.size);
    const std::string path = "/f/" + std::to_string(c.size) + (c.ranges ? "r" : "n");
    server.put(path, ServedFile{.body = body, .advertise_ranges = c.ranges});
    // Drops the leading /f/, which gives names such as 50331648r, so the rows do not find each
    // other's file in the cache.
    const std::string file = path.substr(3);
    const auto got = fetch(job(artifact(file), remote({server.url(path)})));
    ASSERT_TRUE(got.ok()) << got.error();
    const auto log = server.log(path);
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(log.begin(), log.end(),
                                                     [](const std::string& l) { return l.find("bytes=") != std::string::npos; })),
              c.range_requests);
    EXPECT_EQ(read_all(cached(file)), body);
    // The record describes an unfinished .part and must go once the file is placed.
    EXPECT_FALSE(exists(installer::Download(cached(file)).record()));
  }
}

// The server puts up a new version of the same size in the middle of the download and cuts its
// open answers, as a restart on deploy does. Bytes of two answers are joined only where a strong
// validator, named again by the later answer, or the SHA-256 vouches for them; otherwise the
// download starts again from byte 0. Whatever is placed is all of the new version.
TEST_F(FetchArtifact, AFileReplacedDuringTheDownloadIsNeverPlacedAsPiecesOfTwoVersions) {
  constexpr std::uint64_t kSize = 48 * MiB + 1;  // two segments where the server takes ranges
  // Both versions have the same length, so a size check cannot notice the swap. sum belongs to the
  // new version.
  const std::string before = file_bytes(kSize, 21);
  const std::string after = file_bytes(kSize, 22);
  const std::string sum = base::crypto::sha256_hex(after);
  const std::string minute = "Tue, 02 Jan 2024 10:01:00 GMT";
  // The first three do not prove that two answers carry the same bytes; older_date and strong_etag
  // do. A Last-Modified in the second of its Date is weak because the file can change again within
  // that second.
  enum class Named { nothing, weak_etag, date_of_its_second, older_date, strong_etag };
  struct Case {
    const char* name;
    bool ranges;             // the file would go in segments
    Named named;             // how the server names its versions
    bool sha256 = false;     // the manifest has the new version's
    bool honour_if_range = true;
    bool partial_names_version = true;
    bool one_stream = false;  // no request asks for a range
    // With 1, any restart from byte 0 happens inside a single fetch. The row with a hash but no
    // validator needs 2: it goes in segments, the joined bytes fail the hash, and a second fetch
    // starts clean.
    int tries = 1;            // fetches until the file is placed
  } cases[] = {
      {"no validator", true, Named::nothing, false, true, true, true},
      {"a weak ETag", true, Named::weak_etag, false, true, true, true},
      {"a Last-Modified in the second of its Date", true, Named::date_of_its_second, false, true, true, true},
      {"one stream, a Last-Modified in the second of its Date", false, Named::date_of_its_second, false, true, true,
       true},
      {"a strong ETag", true, Named::strong_etag},
      {"a Last-Modified a minute before its Date", true, Named::older_date},
      {"a strong ETag, If-Range ignored, no version in the 206", true, Named::strong_etag, false, false, false},
      {"no validator, a sha256 to check", true, Named::nothing, true, true, true, false, 2},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/f/" + std::to_string(++row);
    // Builds version n, named the way the row asks. The date in its own second is the same for
    // both versions and so cannot tell them apart, while the older dates are 10:00:01 and 10:00:02
    // against a Date of 10:01:00.
    const auto version = [&](const std::string& body, int n) {
      ServedFile f{.body = body, .advertise_ranges = c.ranges, .honour_if_range = c.honour_if_range,
                   .partial_names_version = c.partial_names_version};
      f.send_etag = c.named == Named::weak_etag || c.named == Named::strong_etag;
      if (c.named == Named::weak_etag) f.etag = "W/\"" + std::to_string(n) + "\"";
      if (c.named == Named::date_of_its_second) f.last_modified = f.date = "Tue, 02 Jan 2024 10:00:00 GMT";
      if (c.named == Named::older_date) {
        f.last_modified = "Tue, 02 Jan 2024 10:00:0" + std::to_string(n) + " GMT";
        f.date = minute;
      }
      return f;
    };
    ServedFile first = version(before, 1);
    // The change comes after 8 MiB, well inside the file, so the first fetch already has bytes of
    // the old version when the new one takes over.
    first.replace_after = 8 * MiB;
    first.then = std::make_shared<const ServedFile>(version(after, 2));
    server.put(path, std::move(first));
    const Download dl(cached("big.bin"));
    const Artifact art = artifact("big.bin", kSize, c.sha256 ? std::optional<std::string>(sum) : std::nullopt);
    // Ends at the first success. The ASSERT_LT below leaves the test once the allowed tries are
    // used up, so the loop cannot run on.
    for (int attempt = 1;; ++attempt) {
      const auto sent_before = server.log(path).size();
      const auto got = fetch(job(art, remote({server.url(path)})));
      if (got.ok()) {
        EXPECT_EQ(attempt, c.tries);
        if (attempt > 1) {
          // The try after a mismatch starts a new plan: each segment from its first byte.
          auto log = server.log(path);
          log.erase(log.begin(), log.begin() + static_cast<long>(sent_before));
          // The two segments ask side by side, so their order in the log is not fixed. Of the
          // 50331649 bytes the first takes 25165825, half rounded up, and the second the remaining
          // 25165824.
          std::sort(log.begin(), log.end());
          EXPECT_EQ(log, (std::vector<std::string>{"GET " + path + " bytes=0-25165824",
                                                   "GET " + path + " bytes=25165825-50331648", "HEAD " + path}));
        }
        break;
      }
      ASSERT_LT(attempt, c.tries) << got.error();
      EXPECT_TRUE(got.error().starts_with("checksum mismatch for big.bin")) << got.error();
      // After a mismatch nothing tells the old bytes from the new, so none of these files may
      // survive: with a kept record the next try would build on the same mixture.
      for (const std::string& f : {dl.target(), dl.part(), dl.record(), dl.stream_record(), dl.ok()}) {
        EXPECT_FALSE(exists(f)) << f << " is left for the next try";
      }
    }
    // Compared inside EXPECT_TRUE, which keeps two strings of 48 MiB out of a failure's message.
    EXPECT_TRUE(read_all(dl.target()) == after) << "the placed file is not all of the server's new version";
    if (c.one_stream) {
      // This covers the restart too: nothing in these rows would vouch for joined bytes, so no
      // range is asked for even where the server takes ranges.
      for (const auto& line : server.log(path)) EXPECT_EQ(line.find("bytes="), std::string::npos) << line;
    }
    std::filesystem::remove_all(sandbox.path() / "cache");
  }
}

TEST_F(FetchArtifact, TwoComponentsCarryingOneFileDownloadItOnce) {
  const std::string body = file_bytes(2 * MiB);
  // The limited rate keeps one transfer open while the other job arrives, and both are spawned
  // before either is waited for. Whichever comes second must end up with the file of the first,
  // which leaves a single GET in the log.
  server.put("/f/shared.bin", ServedFile{.body = body, .rate = 4 * MiB});
  const Artifact shared = artifact("shared.bin", body.size(), base::crypto::sha256_hex(body));
  auto one = job(shared, remote({server.url("/f/shared.bin")}), false, "one");
  auto two = job(shared, remote({server.url("/f/shared.bin")}), false, "two");
  auto h1 = runtime.spawn(fetch_artifact(engine, one));
  auto h2 = runtime.spawn(fetch_artifact(engine, two));
  const auto r1 = installertest::drive(runtime, *env.fake_clock, h1);
  const auto r2 = installertest::drive(runtime, *env.fake_clock, h2);
  ASSERT_TRUE(r1.ok()) << r1.error();
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(r1->path, r2->path);
  EXPECT_EQ(read_all(cached("shared.bin")), body);
  const auto log = server.log("/f/shared.bin");
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("GET /f/shared.bin")), 1);
}

TEST_F(FetchArtifact, FilesAtTheirDestinationOrAlreadyInTheCacheAreReportedAsTheyAre) {
  write_text(sandbox.path() / "x.bin", "12345");
  // Nothing is transferred for either kind: done and total are both filled from the 5 bytes on
  // disk, and the phase reads idle at the end.
  for (const auto kind : {ArtifactSource::Kind::installed, ArtifactSource::Kind::cached}) {
    auto j = job(artifact("x.bin"), ArtifactSource{kind, (sandbox.path() / "x.bin").string(), {}});
    const auto got = fetch(j);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (FetchedFile{(sandbox.path() / "x.bin").string(), kind == ArtifactSource::Kind::cached}));
    EXPECT_EQ(j->counters->done, 5u);
    EXPECT_EQ(j->counters->total, 5u);
    EXPECT_EQ(j->phase(), Phase::idle);
  }
  // Both transfer permits are free afterwards; one kept by a finished job would hold up later
  // downloads.
  EXPECT_EQ(engine->transfers.available(), 2u);
}

// A cached copy of what runs with administrator rights is hashed again at every use; other
// cached files are taken on their .ok.
TEST_F(FetchArtifact, ACachedPackageIsHashedAgainAndRefusedWhenItsBytesChanged) {
  std::filesystem::create_directories(sandbox.path() / "cache/Corvantis/installer/chan");
  const std::string good = "package bytes";
  const std::string sum = base::crypto::sha256_hex(good);
  struct Case {
    const char* method;
    bool refused;
  } cases[] = {{"pkg", true}, {"dmg", true}, {"zip", false}};
  for (const auto& c : cases) {
    const std::string file = std::string("My.") + c.method;
    const Download dl(cached(file));
    // The .ok still carries the manifest's sum while the target holds other bytes, so a look at
    // the sidecar alone would pass. The artifact's method decides: pkg and dmg are hashed again
    // and refused, zip is taken on its .ok.
    testsupport::write_text(dl.target(), "changed bytes");
    testsupport::write_text(dl.ok(), sum);
    Artifact a = artifact(file, std::nullopt, sum);
    a.method = c.method;
    const auto got = fetch(job(a, ArtifactSource{ArtifactSource::Kind::cached, dl.target(), {}}));
    EXPECT_EQ(!got.ok(), c.refused) << c.method;
    if (c.refused) {
      EXPECT_EQ(got.error(), "checksum mismatch for " + file + " (expected " + sum + ", got " +
                                 base::crypto::sha256_hex("changed bytes") + ")");
      EXPECT_FALSE(exists(dl.target())) << "removed, so the next run downloads it anew";
      EXPECT_FALSE(exists(dl.ok()));
    }
  }
}

TEST_F(FetchArtifact, ACancelledJobSendsNothingOnceItHasItsPermit) {
  server.put("/f/a.dmg", ServedFile{.body = "x"});
  auto j = job(artifact("a.dmg"), remote({server.url("/f/a.dmg")}));
  // Set before the fetch begins, so not even the HEAD of the probe may go out. The job must still
  // end with its phase at idle.
  j->counters->cancel = true;
  const auto got = fetch(j);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "cancelled");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(j->phase(), Phase::idle);
}

TEST_F(FetchArtifact, TheTaskStoresTheOutcomeWithTheFilesNameAndEndsItsForegroundTransfer) {
  auto j = job(artifact("a.dmg"), remote({server.url("/f/none.dmg")}));
  // Raises the count that fetch_task lowers again at its end. The 0 and the idle signal checked
  // below show that the two match.
  count_foreground_transfer(*engine);
  (void)run(fetch_task(engine, j, true));
  // The outcome is read from the job, not from the task. The file's name stands in front of the
  // error text that fetch_artifact gives on its own.
  const auto result = j->result.get();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), "a.dmg: GET " + server.url("/f/none.dmg") + ": HTTP 404");
  EXPECT_EQ(engine->foreground_transfers, 0u);
  EXPECT_TRUE(engine->foreground_idle.get());
}

TEST_F(FetchArtifact, HashingFailsForAMissingFileAndStopsAtACancel) {
  ByteCounters counters;
  // Holds pointers into counters, which therefore has to outlive the hashing. The last call sees
  // the cancel through the same pointer, without a new HashProgress.
  const HashProgress progress{&counters.verified, &counters.cancel};
  const auto missing = hash_file(env.files(), (sandbox.path() / "none").string(), progress);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open " + (sandbox.path() / "none").string() + ": No such file or directory (os error 2)");
  write_text(sandbox.path() / "f", file_bytes(9 * MiB));
  EXPECT_EQ(*hash_file(env.files(), (sandbox.path() / "f").string(), progress), base::crypto::sha256_hex(file_bytes(9 * MiB)));
  // Exactly one pass over the 9 MiB: the open that failed before it has added nothing.
  EXPECT_EQ(counters.verified, 9 * MiB);
  counters.cancel = true;
  EXPECT_EQ(hash_file(env.files(), (sandbox.path() / "f").string(), progress).error(), "cancelled");
}

}  // namespace
}  // namespace installer
