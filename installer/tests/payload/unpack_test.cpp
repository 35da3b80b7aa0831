/*
 * Runs fetch_artifact on bundled sources and checks both the result and what is left on disk. For
 * an overlay, the entry's byte range is copied out of the installer file into the cache; for a
 * payload folder, the file is used in place. In both forms a known digest decides whether the
 * bytes are handed on. The locations given to build stay in force until the next build, so a test
 * that changes an entry or its digest builds again, while one that changes bytes but not lengths
 * only rewrites the file.
 */
#include "installer/src/payload/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include "base/crypto/sha256.h"

#include "installer/src/fetch/fetch_artifact.h"
#include "installer/src/paths/download.h"
#include "installer/src/paths/folders.h"
#include "installer/tests/fetch/transfer_fixture.h"
#include "installer/tests/support/engine_fixture.h"

namespace installer {
namespace {

using namespace installertest;
using testsupport::write_text;

// The overlay goes to build as a ready table, so the file needs no valid trailer: TRAILER is just
// 7 bytes that follow the entry, and EXECUTABLE the 10 that put it at offset 10.
class Unpack : public installertest::EngineFetchTest {
 protected:
  // An "installer" carrying `model.gguf` (9 MiB + 5), `empty.bin` and `cut.bin`, whose range runs
  // past the file's end.
  void SetUp() override {
    exe = (sandbox.path() / "installer").string();
    write_text(exe, "EXECUTABLE" + model + "TRAILER");
    PayloadLocations::Overlay overlay{exe, {}};
    overlay.table["model.gguf"] = OverlayEntry{"model.gguf", 10, model.size(), std::nullopt};
    overlay.table["empty.bin"] = OverlayEntry{"empty.bin", 3, 0, std::nullopt};
    // From offset 10 the file holds the model's 9437189 bytes and 7 more, so this entry's 9437289
    // run out 93 bytes short.
    overlay.table["cut.bin"] = OverlayEntry{"cut.bin", 10, model.size() + 100, std::nullopt};
    build(PayloadLocations{std::move(overlay)});
  }
  base::Result<FetchedFile> fetch(const std::shared_ptr<FetchJob>& j) { return run(fetch_artifact(engine, j)); }
  std::shared_ptr<FetchJob> bundled(const std::string& file) { return job(artifact(file), ArtifactSource{ArtifactSource::Kind::bundled, "", {}}); }
  std::string unpacked(const std::string& file) const { return (sandbox.path() / "cache/Corvantis/installer/chan/unpacked" / file).string(); }

  // The 5 bytes over 9 MiB keep the length off a round block size, so a copy that moved only whole
  // blocks would lose the end.
  const std::string model = file_bytes(9 * MiB + 5);
  std::string exe;
};

TEST_F(Unpack, CopiesAnEntryOutOfTheInstallerAndReusesACopyOfItsLength) {
  auto j = bundled("model.gguf");
  const auto got = fetch(j);
  ASSERT_TRUE(got.ok()) << got.error();
  // The flag is true for a copy made in the cache; a file used from the payload folder is expected
  // with false.
  EXPECT_EQ(*got, (FetchedFile{unpacked("model.gguf"), true}));
  EXPECT_EQ(read_all(unpacked("model.gguf")), model);
  EXPECT_FALSE(exists(installer::Download(unpacked("model.gguf")).unpacking()));
  EXPECT_EQ(j->counters->done, model.size());
  EXPECT_EQ(j->counters->total, model.size());
  EXPECT_EQ(j->phase(), Phase::unpacking);
  EXPECT_EQ(engine->transfers.available(), 2u);

  // A copy of the entry's length is taken as it is; one of another length is replaced.
  const std::string same_length(model.size(), 'z');
  // The index entry has no digest here, so length is all there is to compare. The different
  // content shows whether the copy was kept or written again.
  write_text(unpacked("model.gguf"), same_length);
  ASSERT_TRUE(fetch(bundled("model.gguf")).ok());
  EXPECT_EQ(read_all(unpacked("model.gguf")), same_length);
  write_text(unpacked("model.gguf"), "short");
  ASSERT_TRUE(fetch(bundled("model.gguf")).ok());
  EXPECT_EQ(read_all(unpacked("model.gguf")), model);

  // The entry's offset 3 lies inside EXECUTABLE, so a length of 0 must give an empty file, neither
  // an error nor the bytes found there.
  ASSERT_TRUE(fetch(bundled("empty.bin")).ok());
  EXPECT_EQ(read_all(unpacked("empty.bin")), "");
}

TEST_F(Unpack, ACancelOrAFailureLeavesNoSideFileAndTheOlderCopyAsItWas) {
  // The older copies are 10 and 9 bytes long, unlike their entries, so they are not reused and the
  // fetch has to attempt a new copy.
  write_text(unpacked("model.gguf"), "older copy");
  write_text(unpacked("cut.bin"), "older cut");
  auto cancelled = bundled("model.gguf");
  // Set before the fetch starts, so the job is already cancelled when it runs.
  cancelled->counters->cancel = true;
  struct Case {
    std::shared_ptr<FetchJob> job;
    std::string error;
    // What the cache path holds afterwards; `<missing>` is what read_all gives for a file that
    // does not exist.
    std::string kept;
  } cases[] = {
      {cancelled, "cancelled", "older copy"},
      {bundled("cut.bin"), "read payload: the installer file ends before the entry does", "older cut"},
      {bundled("other.bin"), "other.bin is not embedded", "<missing>"},
  };
  for (const auto& c : cases) {
    const std::string file = c.job->artifact.file;
    const auto got = fetch(c.job);
    ASSERT_FALSE(got.ok()) << file;
    EXPECT_EQ(got.error(), c.error) << file;
    EXPECT_EQ(read_all(unpacked(file)), c.kept) << file;
    EXPECT_FALSE(exists(installer::Download(unpacked(file)).unpacking())) << file;
  }
  std::filesystem::remove(exe);
  // The cached copy goes too, so that the result depends on opening the installer file alone.
  std::filesystem::remove(unpacked("model.gguf"));
  const auto gone = fetch(bundled("model.gguf"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "open self: No such file or directory (os error 2)");
}

TEST_F(Unpack, AFileOfThePayloadFolderIsUsedWhereItLies) {
  const auto folder = sandbox.path() / "payload";
  write_text(folder / "App.dmg", "app image");
  // Replaces the overlay that SetUp gave the engine, so the same kind of source now resolves to
  // the folder.
  build(payload_folder(folder.string()));
  auto j = bundled("App.dmg");
  const auto got = fetch(j);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (FetchedFile{(folder / "App.dmg").string(), false}));
  EXPECT_EQ(j->counters->done, 9u);
  EXPECT_EQ(j->counters->total, 9u);
  const auto missing = fetch(bundled("None.dmg"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (folder / "None.dmg").string() + ": No such file or directory (os error 2)");
}

// Carried artifacts are checked like downloads before they are handed on, whatever their method.
TEST_F(Unpack, AnEntryWithASha256IsCheckedAndADamagedCopyIsMadeAgainFromThePayload) {
  const std::string sum = base::crypto::sha256_hex(model);
  Artifact store = artifact("model.gguf");
  store.method = "store";
  store.sha256 = sum;
  auto j = job(store, ArtifactSource{ArtifactSource::Kind::bundled, "", {}});
  ASSERT_TRUE(fetch(j).ok());
  // The .ok file beside the copy holds the digest that the copy passed.
  EXPECT_EQ(read_all(installer::Download(unpacked("model.gguf")).ok()), sum);
  EXPECT_EQ(j->counters->verified, model.size());

  // A same-length wrong copy in the cache (no .ok, or an .ok of other bytes) heals.
  for (const bool with_ok : {false, true}) {
    // The length is right, so only the digest can tell this copy from the real one.
    write_text(unpacked("model.gguf"), std::string(model.size(), 'z'));
    if (with_ok) write_text(installer::Download(unpacked("model.gguf")).ok(), base::crypto::sha256_hex("other"));
    // The fetch before this loop left an .ok with the right digest; it has to go for the round
    // that tests a copy without one.
    if (!with_ok) std::filesystem::remove(installer::Download(unpacked("model.gguf")).ok());
    const auto got = fetch(job(store, ArtifactSource{ArtifactSource::Kind::bundled, "", {}}));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(read_all(unpacked("model.gguf")), model) << with_ok;
  }

  // A damaged payload is never placed: one flipped byte fails the check, and no copy stands.
  std::filesystem::remove_all(sandbox.path() / "cache");
  std::string damaged = model;
  // Flipping one bit keeps the length, so the entry's range still fits the file and only the hash
  // can fail.
  damaged[1000] ^= 1;
  write_text(exe, "EXECUTABLE" + damaged + "TRAILER");
  const auto bad = fetch(job(store, ArtifactSource{ArtifactSource::Kind::bundled, "", {}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "checksum mismatch for model.gguf (expected " + sum + ", got " +
                             base::crypto::sha256_hex(damaged) + ")");
  EXPECT_FALSE(exists(unpacked("model.gguf")));
  EXPECT_FALSE(exists(installer::Download(unpacked("model.gguf")).unpacking()));
}

// The payload index carries a digest per entry: it is checked whether or not the manifest gives
// one, and a manifest that gives another one is not taken over it.
TEST_F(Unpack, TheIndexsDigestIsCheckedWhenTheManifestHasNoneAndAConflictIsRefused) {
  const std::string sum = base::crypto::sha256_hex(model);
  std::string damaged = model;
  damaged[1000] ^= 1;
  const std::string other = base::crypto::sha256_hex("other");
  // The index may spell its digest in upper case with blanks around it; the case below expects it
  // to match the lower-case hash of the bytes.
  std::string upper = sum;
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string payload;                 // the entry's bytes in the installer
    std::optional<std::string> index;    // the index's sha256
    std::optional<std::string> manifest; // the artifact's sha256
    std::string error;                   // empty: placed
  } cases[] = {
      {"index only, right bytes", model, sum, std::nullopt, ""},
      {"index only, in upper case with blanks", model, " " + upper + " ", std::nullopt, ""},
      {"index only, flipped bytes", damaged, sum, std::nullopt,
       "checksum mismatch for model.gguf (expected " + sum + ", got " + base::crypto::sha256_hex(damaged) + ")"},
      {"both, the same", model, sum, sum, ""},
      {"both, different", model, other, sum,
       "sha256 of model.gguf differs between the manifest (" + sum + ") and the payload index (" + other + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the copy placed by an earlier round could be reused and hide what happens to
    // this round's payload.
    std::filesystem::remove_all(sandbox.path() / "cache");
    write_text(exe, "EXECUTABLE" + c.payload + "TRAILER");
    PayloadLocations::Overlay overlay{exe, {}};
    overlay.table["model.gguf"] = OverlayEntry{"model.gguf", 10, model.size(), c.index};
    build(PayloadLocations{std::move(overlay)});
    Artifact a = artifact("model.gguf");
    a.sha256 = c.manifest;
    const auto got = fetch(job(a, ArtifactSource{ArtifactSource::Kind::bundled, "", {}}));
    EXPECT_EQ(got.ok() ? "" : got.error(), c.error);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 9 MiB strings on a failure.
    // In the conflict case the bytes do match the manifest, and still nothing is placed.
    EXPECT_TRUE(read_all(unpacked("model.gguf")) == (c.error.empty() ? model : "<missing>"))
        << (c.error.empty() ? "the entry is not placed" : "bytes that failed the check are placed");
  }

  // An earlier copy of the entry's length is hashed against the index before it is reused.
  write_text(exe, "EXECUTABLE" + model + "TRAILER");
  // The last case above left an engine whose index holds the digest of other bytes, so the entry
  // is built again with the right one.
  PayloadLocations::Overlay overlay{exe, {}};
  overlay.table["model.gguf"] = OverlayEntry{"model.gguf", 10, model.size(), sum};
  build(PayloadLocations{std::move(overlay)});
  write_text(unpacked("model.gguf"), std::string(model.size(), 'z'));
  // Removing a file that is not there is no error, so this holds whether or not an earlier round
  // left an .ok.
  std::filesystem::remove(installer::Download(unpacked("model.gguf")).ok());
  const auto healed = fetch(bundled("model.gguf"));
  ASSERT_TRUE(healed.ok()) << healed.error();
  EXPECT_TRUE(read_all(unpacked("model.gguf")) == model) << "the wrong copy is reused";
}

class PayloadFolder : public installertest::EngineFetchTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder);
    build(payload_folder(folder.string()));
  }
  base::Result<FetchedFile> fetch(const Artifact& a) {
    return run(fetch_artifact(engine, job(a, ArtifactSource{ArtifactSource::Kind::bundled, "", {}})));
  }
  // Initialised from the base class's sandbox, which is constructed first, so the path is ready
  // before SetUp creates the directory.
  const std::filesystem::path folder = sandbox.path() / "payload";
};

TEST_F(PayloadFolder, FilesAreCheckedAndLinksNeverLeadOutOfTheFolder) {
  write_text(folder / "model.bin", "weights");
  Artifact a = artifact("model.bin");
  a.method = "store";
  a.sha256 = base::crypto::sha256_hex("weights");
  ASSERT_TRUE(fetch(a).ok());
  // The same file has just passed with the right digest; that success must not carry over to a
  // fetch that expects another one.
  a.sha256 = base::crypto::sha256_hex("other");
  const auto wrong = fetch(a);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "checksum mismatch for model.bin (expected " + *a.sha256 + ", got " +
                               base::crypto::sha256_hex("weights") + ")");

  write_text(sandbox.path() / "private", "not the installer's");
  ::chmod((sandbox.path() / "private").c_str(), 0600);
  std::filesystem::create_symlink(sandbox.path() / "private", folder / "outside.bin");
  // A relative target is resolved from the link's own directory, so this link stays within the
  // folder, while the one above leads to a sibling of it.
  std::filesystem::create_symlink("model.bin", folder / "inside.bin");
  // The target exists and its owner can read it, so the refusal comes from where the link leads
  // and not from a failed open.
  const auto out = fetch(artifact("outside.bin"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), (folder / "outside.bin").string() + ": leads out of the payload folder");
  const auto in = fetch(artifact("inside.bin"));
  ASSERT_TRUE(in.ok()) << in.error();
}

}  // namespace
}  // namespace installer
