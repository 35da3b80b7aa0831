#include "installer/src/payload/unpack.h"

#include <gtest/gtest.h>

#include "installer/src/fetch/fetch_artifact.h"
#include "installer/src/payload/partial_files.h"
#include "installer/src/paths/folders.h"
#include "installer/tests/fetch/transfer_fixture.h"
#include "installer/tests/support/engine_fixture.h"

namespace installer {
namespace {

using namespace installertest;
using testsupport::write_text;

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
    overlay.table["cut.bin"] = OverlayEntry{"cut.bin", 10, model.size() + 100, std::nullopt};
    build(PayloadLocations{std::move(overlay)});
  }
  base::Result<FetchedFile> fetch(const std::shared_ptr<FetchJob>& j) { return run(fetch_artifact(engine, j)); }
  std::shared_ptr<FetchJob> bundled(const std::string& file) { return job(artifact(file), ArtifactSource{ArtifactSource::Kind::bundled, "", {}}); }
  std::string unpacked(const std::string& file) const { return (sandbox.path() / "cache/Corvantis/installer/chan/unpacked" / file).string(); }

  const std::string model = file_bytes(9 * MiB + 5);
  std::string exe;
};

TEST_F(Unpack, CopiesAnEntryOutOfTheInstallerAndReusesACopyOfItsLength) {
  auto j = bundled("model.gguf");
  const auto got = fetch(j);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (FetchedFile{unpacked("model.gguf"), true}));
  EXPECT_EQ(read_all(unpacked("model.gguf")), model);
  EXPECT_FALSE(exists(unpacking_path(unpacked("model.gguf"))));
  EXPECT_EQ(j->counters->done, model.size());
  EXPECT_EQ(j->counters->total, model.size());
  EXPECT_EQ(j->phase(), Phase::unpacking);
  EXPECT_EQ(engine->transfers.available(), 2u);

  // A copy of the entry's length is taken as it is; one of another length is replaced.
  const std::string same_length(model.size(), 'z');
  write_text(unpacked("model.gguf"), same_length);
  ASSERT_TRUE(fetch(bundled("model.gguf")).ok());
  EXPECT_EQ(read_all(unpacked("model.gguf")), same_length);
  write_text(unpacked("model.gguf"), "short");
  ASSERT_TRUE(fetch(bundled("model.gguf")).ok());
  EXPECT_EQ(read_all(unpacked("model.gguf")), model);

  ASSERT_TRUE(fetch(bundled("empty.bin")).ok());
  EXPECT_EQ(read_all(unpacked("empty.bin")), "");
}

TEST_F(Unpack, ACancelOrAFailureLeavesNoSideFileAndTheOlderCopyAsItWas) {
  write_text(unpacked("model.gguf"), "older copy");
  write_text(unpacked("cut.bin"), "older cut");
  auto cancelled = bundled("model.gguf");
  cancelled->counters->cancel = true;
  struct Case {
    std::shared_ptr<FetchJob> job;
    std::string error;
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
    EXPECT_FALSE(exists(unpacking_path(unpacked(file)))) << file;
  }
  std::filesystem::remove(exe);
  std::filesystem::remove(unpacked("model.gguf"));
  const auto gone = fetch(bundled("model.gguf"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "open self: No such file or directory (os error 2)");
}

TEST_F(Unpack, AFileOfThePayloadFolderIsUsedWhereItLies) {
  const auto folder = sandbox.path() / "payload";
  write_text(folder / "App.dmg", "app image");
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

TEST(PartialFiles, SideNamesAreAppendedToTheWholeNameAndRemovedTogether) {
  EXPECT_EQ(unpacking_path("/c/model.gguf"), "/c/model.gguf.unpacking");
  EXPECT_NE(unpacking_path("/c/model.gguf"), unpacking_path("/c/model.bin"));
  EXPECT_EQ(unpacking_path("/c/weights"), "/c/weights.unpacking");
  EXPECT_EQ(part_path("/c/a.dmg"), "/c/a.dmg.part");
  EXPECT_EQ(part_state_path("/c/a.dmg"), "/c/a.dmg.part.json");

  testsupport::TempDir dir("qb-partials");
  const std::string t = (dir.path() / "a.dmg").string();
  write_text(dir.path() / "other", "stays");
  write_text(part_path(t), "p");
  remove_partials(platform::system_env(), t);  // only the .part there: no complaint
  EXPECT_FALSE(exists(part_path(t)));
  for (const auto& p : {t, part_path(t), part_state_path(t), part_state_tmp_path(t), ok_sidecar_path(t)}) write_text(p, "x");
  remove_partials(platform::system_env(), t);
  remove_partials(platform::system_env(), t);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace installer
