#include "base/fs/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/failing_file_ops.h"
#include "tests/support/temp_dir.h"

namespace {

using base::ErrCode;
using base::Status;

using FailingOps = testsupport::FailingFileOps;

TEST(ReplaceFile, AFailureAtAnyStepLeavesTheOldOrTheNewFileNeverAMixAndNoSideFile) {
  using Step = FailingOps::Step;
  struct Case {
    Step step;
    bool new_content;  // what the target holds afterwards
    bool reported;     // reported as a failed write
  } cases[] = {
      {Step::none, true, false},    {Step::create, false, true}, {Step::append, false, true},
      {Step::sync, false, true},    {Step::close, false, true},  {Step::rename, false, true},
      {Step::sync_dir, true, false},  // renamed already: the new file stands; the unsure sync is told apart
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir("qb-replace");
    const auto target = dir.path() / "state.json";
    const auto tmp = dir.path() / "state.tmp";
    testsupport::write_text(target, "old");
    FailingOps ops(c.step);
    const auto s = base::replace_file_locking(ops, target, "new content", tmp);
    const int row = static_cast<int>(c.step);
    EXPECT_EQ(!s.ok(), c.reported) << row;
    if (s.ok()) {
      const std::optional<std::string> unsynced =
          c.step == Step::sync_dir ? std::optional<std::string>("Input/output error (os error 5)") : std::nullopt;
      EXPECT_EQ(s->folder_sync_error, unsynced) << row;
    }
    EXPECT_EQ(testsupport::read_text(target), c.new_content ? "new content" : "old") << row;
    EXPECT_FALSE(std::filesystem::exists(tmp)) << row;
  }
}

TEST(ReplaceFile, TheSideFileIsPrivateAndAPlantedLinkIsNeverFollowed) {
  testsupport::TempDir dir("qb-replace");
  const auto target = dir.path() / "keys.json";
  const auto tmp = dir.path() / "keys.tmp";
  const auto elsewhere = dir.path() / "elsewhere";
  testsupport::write_text(elsewhere, "untouched");
  std::filesystem::create_symlink(elsewhere, tmp);
  ASSERT_TRUE(base::replace_file_locking(base::posix_file_ops(), target, "{}", tmp).ok());
  EXPECT_EQ(testsupport::read_text(target), "{}");
  EXPECT_EQ(testsupport::read_text(elsewhere), "untouched");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileOps, ErrorsCarryTheCodeOfTheSystemError) {
  testsupport::TempDir dir("qb-ops");
  auto& ops = base::posix_file_ops();
  const auto missing = dir.path() / "missing";
  EXPECT_EQ(ops.stat(missing).code(), ErrCode::not_found);
  EXPECT_EQ(ops.read_file(missing, 10).code(), ErrCode::not_found);
  EXPECT_EQ(ops.remove(missing).code(), ErrCode::not_found);
  testsupport::write_text(dir.path() / "f", "0123456789");
  EXPECT_EQ(ops.read_file(dir.path() / "f", 9).code(), ErrCode::too_large);
  EXPECT_EQ(*ops.read_file(dir.path() / "f", 10), "0123456789");
  EXPECT_EQ(*ops.read_range(dir.path() / "f", 6, 4), "6789");
  EXPECT_EQ(ops.read_range(dir.path() / "f", 6, 5).code(), ErrCode::invalid);
  EXPECT_EQ(ops.create_exclusive(dir.path() / "f", 0600).code(), ErrCode::exists);
  auto info = ops.stat(dir.path());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->kind, base::FileInfo::Kind::directory);
  EXPECT_EQ(base::errno_err(EACCES, "open /x").message, "open /x: Permission denied (os error 13)");
  EXPECT_EQ(base::errno_err(EACCES).code, ErrCode::permission);
}

}  // namespace
