// Whole-file replacement through a private side file.
#include "base/fs/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

TEST(AtomicFile, ReplacesThroughAPrivateSideFileAndNeverFollowsAStaleLink) {
  testsupport::TempDir dir;
  const auto target = dir.path() / "hotspot.json";
  EXPECT_EQ(base::tmp_path_for(target).filename(), "hotspot.tmp");
  EXPECT_EQ(base::tmp_path_for(dir.path() / "runtime-token").filename(), "runtime-token.tmp");
  // A side file planted as a link to another file must not redirect the write.
  const auto victim = dir.path() / "victim";
  testsupport::write_text(victim, "keep");
  std::filesystem::create_symlink(victim, dir.path() / "hotspot.tmp");
  ASSERT_TRUE(base::write_file_atomic(target, "{}").ok());
  EXPECT_EQ(testsupport::read_text(victim), "keep");
  EXPECT_EQ(testsupport::read_text(target), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "hotspot.tmp"));
  auto fail = base::write_file_atomic(dir.path() / "missing" / "x.json", "1");
  EXPECT_FALSE(fail.ok());
}
