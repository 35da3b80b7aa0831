#include "base/fs/file_ops.h"

#include "base/fs/durable_replace.h"
#include "base/fs/held_file.h"
#include "base/fs/line_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/proc/process.h"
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
    const auto s = base::replace_file_taking_lock(ops, target, "new content", tmp);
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
  ASSERT_TRUE(base::replace_file_taking_lock(base::posix_file_ops(), target, "{}", tmp).ok());
  EXPECT_EQ(testsupport::read_text(target), "{}");
  EXPECT_EQ(testsupport::read_text(elsewhere), "untouched");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file replaced for another program keeps the mode that program (or its user) gave it.
TEST(ReplaceFile, AnExactModeIsKeptWhateverTheUmask) {
  testsupport::TempDir dir("qb-replace");
  const auto target = dir.path() / "settings.json";
  const mode_t mask = ::umask(077);
  for (unsigned mode : {0644u, 0666u, 0600u}) {
    base::ReplaceMode keep;
    keep.exact = mode;
    ASSERT_TRUE(base::replace_file(base::posix_file_ops(), target, "{}", dir.path() / "settings.tmp", keep).ok());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  ::umask(mask);
}

TEST(ReplaceFile, KeepingAnExistingFileNeverReplacesItAndLeavesNoSideFile) {
  testsupport::TempDir dir("qb-replace");
  const auto target = dir.path() / "secret.key";
  const auto side = dir.path() / "secret.tmp";
  auto& ops = base::posix_file_ops();
  ASSERT_TRUE(base::replace_file(ops, target, "first", side, {}, base::Publish::keep_existing).ok());
  const auto second = base::replace_file(ops, target, "second", side, {}, base::Publish::keep_existing);
  EXPECT_EQ(second.code(), ErrCode::exists);
  EXPECT_EQ(testsupport::read_text(target), "first");
  EXPECT_FALSE(std::filesystem::exists(side));
}

// A file filled elsewhere over time (a download's .part) takes the target's place whole, or not
// at all.
TEST(PublishFile, TheFilledSideFileReplacesTheTargetOrBothStayAsTheyWere) {
  using Step = FailingOps::Step;
  for (const Step step : {Step::none, Step::rename, Step::sync_dir}) {
    testsupport::TempDir dir("qb-publish");
    const auto target = dir.path() / "big.bin";
    const auto part = dir.path() / "big.bin.part";
    testsupport::write_text(target, "old");
    testsupport::write_text(part, "new");
    FailingOps ops(step);
    const auto s = base::publish_file(ops, part, target);
    const int row = static_cast<int>(step);
    EXPECT_EQ(s.ok(), step != Step::rename) << row;
    EXPECT_EQ(testsupport::read_text(target), step == Step::rename ? "old" : "new") << row;
    EXPECT_EQ(std::filesystem::exists(part), step == Step::rename) << row;
  }
}

// Lines as the administrator helper reads its input: a writer that never ends a line is cut
// off at the cap, and the lines after it are still read.
TEST(LineReader, SplitsLinesAndSkipsOnesOverTheCap) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // "<long>" for one over the cap
  } cases[] = {
      {"a\nbb\r\n\nccc", {"a", "bb", "", "ccc"}},
      {"12345678\r\nnext\n", {"12345678", "next"}},
      {"123456789\nnext", {"<long>", "next"}},
      {std::string(200000, 'x') + "\nafter\n", {"<long>", "after"}},
      {std::string(200000, 'x'), {"<long>"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      std::string_view rest = c.input;
      while (!rest.empty()) {
        const ssize_t n = ::write(fds[1], rest.data(), std::min<std::size_t>(rest.size(), 4096));
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds[1]);
    });
    auto in = base::borrowed_readable(fds[0]);
    base::LineReader reader(*in, 8);
    std::vector<std::string> got;
    for (;;) {
      auto line = reader.next();
      ASSERT_TRUE(line.ok());
      if (!*line) break;
      got.push_back((*line)->too_long ? "<long>" : (*line)->text);
    }
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(got, c.lines) << c.input.substr(0, 20);
  }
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

TEST(FileOps, StreamsFilesListsFoldersAndRemovesTreesWithoutFollowingLinks) {
  testsupport::TempDir dir("qb-ops");
  auto& ops = base::posix_file_ops();
  const auto tree = dir.path() / "tree";
  ASSERT_TRUE(ops.create_dir(tree, 0700).ok());
  EXPECT_EQ(ops.create_dir(tree, 0700).code(), ErrCode::exists);
  struct stat st {};
  ASSERT_EQ(::stat(tree.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto w = ops.open_writable(tree / "f", base::WriteMode::truncate, 0644);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->append("0123456789").ok());
  ASSERT_TRUE((*w)->close().ok());
  w = ops.open_writable(tree / "f", base::WriteMode::truncate, 0644);  // an existing file starts again empty
  ASSERT_TRUE((*w)->append("abc").ok());
  ASSERT_TRUE((*w)->close().ok());
  auto r = ops.open_readable(tree / "f");
  ASSERT_TRUE(r.ok());
  char buf[2];
  std::string got;
  for (;;) {
    auto n = (*r)->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(ops.open_readable(tree / "missing").code(), ErrCode::not_found);

  const auto outside = dir.path() / "outside";
  testsupport::write_text(outside / "keep", "kept");
  std::filesystem::create_directory_symlink(outside, tree / "link");
  EXPECT_EQ(ops.open_writable(tree / "link", base::WriteMode::truncate, 0644).code(), ErrCode::invalid);  // never through a link
  auto names = ops.list_dir(tree);
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"f", "link"}));
  EXPECT_EQ(ops.list_dir(tree / "f").code(), ErrCode::not_found);
  // stat follows a link, lstat looks at the link itself.
  EXPECT_EQ(ops.stat(tree / "link")->kind, base::FileInfo::Kind::directory);
  EXPECT_EQ(ops.lstat(tree / "link")->kind, base::FileInfo::Kind::other);
  EXPECT_EQ(ops.lstat(tree / "f")->kind, base::FileInfo::Kind::regular);
  EXPECT_EQ(ops.lstat(tree / "f")->size, 3u);
  EXPECT_EQ(ops.lstat(tree / "missing").code(), ErrCode::not_found);

  ASSERT_TRUE(ops.remove_all(tree).ok());
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_EQ(testsupport::read_text(outside / "keep"), "kept");
  EXPECT_TRUE(ops.remove_all(tree).ok());  // nothing there is no failure
}

TEST(FileOps, AFileLockIsTakenWithoutWaitingNamesItsHolderAndStaysWithThisProcess) {
  testsupport::TempDir dir("qb-ops");
  auto& ops = base::posix_file_ops();
  const auto path = dir.path() / "install.lock";
  testsupport::write_text(path, "a longer note of an earlier holder\n");

  auto first = ops.try_lock_file(path, "123\n", 0644);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->lock);
  EXPECT_EQ(testsupport::read_text(path), "123\n");  // the earlier note is gone whole

  // Another open file of the same process is refused at once and told who holds it.
  auto second = ops.try_lock_file(path, "456\n", 0644);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->lock);
  EXPECT_EQ(second->holder_note, "123\n");

  // Another process is refused too; and a program started while the lock is held has no
  // descriptor of it, so it cannot keep the lock alive after this process lets go or ends.
  auto other = base::run_and_wait({"flock", "--nonblock", path.string(), "true"});
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other->status, 1);
  auto fds = base::run_and_wait({"ls", "-l", "/proc/self/fd/"});
  ASSERT_TRUE(fds.ok()) << fds.error();
  EXPECT_EQ(fds->out.find(path.string()), std::string::npos) << fds->out;

  first->lock.reset();
  auto third = ops.try_lock_file(path, "7\n", 0644);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_TRUE(third->lock);
  EXPECT_EQ(testsupport::read_text(path), "7\n");

  // Never through a link, never on something that is not a file.
  std::filesystem::create_symlink(path, dir.path() / "link.lock");
  EXPECT_EQ(ops.try_lock_file(dir.path() / "link.lock", "1\n", 0644).code(), ErrCode::invalid);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.lock").c_str(), 0600), 0);
  EXPECT_EQ(ops.try_lock_file(dir.path() / "fifo.lock", "1\n", 0644).code(), ErrCode::invalid);
  EXPECT_EQ(ops.try_lock_file(dir.path() / "missing/x.lock", "1\n", 0644).code(), ErrCode::not_found);
}

TEST(FileOps, DataFilesAreWrittenByModeAndReadInPieces) {
  testsupport::TempDir dir("qb-ops");
  auto& ops = base::posix_file_ops();
  const auto f = dir.path() / "data.part";
  using base::WriteMode;
  // Appending to or positioning in a file needs the file to be there.
  EXPECT_EQ(ops.open_writable(f, WriteMode::append, 0666).code(), ErrCode::not_found);
  EXPECT_EQ(ops.open_writable(f, WriteMode::existing, 0666).code(), ErrCode::not_found);

  auto w = ops.open_writable(f, WriteMode::truncate, 0600);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->append("0123456789").ok());
  ASSERT_TRUE((*w)->close().ok());
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto a = ops.open_writable(f, WriteMode::append, 0666);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->seek(0).ok());  // appends go to the end all the same
  ASSERT_TRUE((*a)->append("AB").ok());
  a->reset();
  EXPECT_EQ(testsupport::read_text(f), "0123456789AB");

  auto e = ops.open_writable(f, WriteMode::existing, 0666);
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE((*e)->seek(3).ok());
  ASSERT_TRUE((*e)->append("xy").ok());
  ASSERT_TRUE((*e)->set_length(16).ok());  // extended with zeros
  ASSERT_TRUE((*e)->sync().ok());
  e->reset();
  EXPECT_EQ(testsupport::read_text(f), std::string("012xy56789AB\0\0\0\0", 16));

  auto r = ops.open_readable(f);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->seek(10).ok());
  char buf[4];
  EXPECT_EQ(*(*r)->read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 2), "AB");
  EXPECT_EQ(*(*r)->read(buf, 4), 2u);
  EXPECT_EQ(*(*r)->read(buf, 4), 0u);  // the end

  ASSERT_TRUE(ops.open_writable(f, WriteMode::truncate, 0666).ok());
  EXPECT_EQ(testsupport::read_text(f), "");
  // Never written through a link planted where the file should be.
  const auto elsewhere = dir.path() / "elsewhere";
  testsupport::write_text(elsewhere, "untouched");
  std::filesystem::create_symlink(elsewhere, dir.path() / "link.part");
  EXPECT_FALSE(ops.open_writable(dir.path() / "link.part", WriteMode::truncate, 0666).ok());
  EXPECT_EQ(testsupport::read_text(elsewhere), "untouched");
}

}  // namespace

// A link as a user makes it. Run as root, the link is handed to nobody (65534): a link of root's in
// a folder only root may write is one the no-follow steps go through.
void user_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_directory_symlink(target, link);
  if (::geteuid() == 0) ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0) << link;
}

// Code that runs as root on paths a user can write: a link anywhere on a path, the last folder or
// one further up, fails every step with the system's ELOOP text, whichever way the folder is
// resolved, and nothing behind the link is read, made, changed or removed.
TEST(NoFollowFileOps, ALinkAnywhereOnAPathFailsEveryStepAndLeavesWhatIsBehindItAlone) {
  testsupport::TempDir dir("qb-nofollow");
  const auto real = dir.path() / "real";
  testsupport::write_text(real / "sub/file.txt", "behind");
  user_link(real, dir.path() / "link");
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  for (const auto how : {base::FolderWalk::kernel, base::FolderWalk::walk}) {
    for (const auto& p : {dir.path() / "link", dir.path() / "link/sub"}) {
      const auto fd = base::open_folder_no_follow(p, how);
      EXPECT_EQ(fd.ok() ? "" : fd.error(), loop) << p;
      if (fd) ::close(*fd);
    }
    const auto fd = base::open_folder_no_follow(real / "sub", how);
    ASSERT_TRUE(fd.ok()) << fd.error();
    ::close(*fd);
  }

  auto& ops = base::no_follow_file_ops();
  const auto via = dir.path() / "link/sub";  // the link two parts up
  const auto status = [](const auto& r) { return r.ok() ? std::string() : r.error(); };
  struct Case {
    const char* step;
    std::function<std::string()> run;
  } cases[] = {
      {"stat", [&] { return status(ops.stat(via / "file.txt")); }},
      {"stat of the link", [&] { return status(ops.stat(dir.path() / "link")); }},
      {"read_file", [&] { return status(ops.read_file(via / "file.txt", 100)); }},
      {"read_range", [&] { return status(ops.read_range(via / "file.txt", 0, 1)); }},
      {"open_readable", [&] { return status(ops.open_readable(via / "file.txt")); }},
      {"hold", [&] { return status(ops.hold(via / "file.txt", base::HeldKind::regular)); }},
      {"hold a folder", [&] { return status(ops.hold(via, base::HeldKind::folder)); }},
      {"canonical", [&] { return status(ops.canonical(via / "file.txt")); }},
      {"create_dirs", [&] { return status(ops.create_dirs(via / "a/b", 0777)); }},
      {"create_dir", [&] { return status(ops.create_dir(via / "a", 0777)); }},
      {"create_exclusive", [&] { return status(ops.create_exclusive(via / "new", 0600)); }},
      {"open_writable", [&] { return status(ops.open_writable(via / "file.txt", base::WriteMode::truncate, 0666)); }},
      {"list_dir", [&] { return status(ops.list_dir(via)); }},
      {"rename from", [&] { return status(ops.rename(via / "file.txt", dir.path() / "taken")); }},
      {"rename into", [&] { return status(ops.rename(dir.path() / "mine", via / "planted")); }},
      {"link into", [&] { return status(ops.link(dir.path() / "mine", via / "planted")); }},
      {"remove", [&] { return status(ops.remove(via / "file.txt")); }},
      {"set_mode", [&] { return status(ops.set_mode(via / "file.txt", 0777)); }},
      {"set_mode of the link", [&] { return status(ops.set_mode(dir.path() / "link", 0777)); }},
      {"remove_all", [&] { return status(ops.remove_all(via)); }},
      {"sync_dir", [&] { return status(ops.sync_dir(via)); }},
      {"lock_dir", [&] { return status(ops.lock_dir(via)); }},
  };
  for (const auto& c : cases) {
    testsupport::write_text(dir.path() / "mine", "mine");
    EXPECT_EQ(c.run(), loop) << c.step;
    EXPECT_EQ(testsupport::read_text(real / "sub/file.txt"), "behind") << c.step;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(real)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "file.txt"})) << c.step;
    struct stat st {};
    ASSERT_EQ(::stat((real / "sub/file.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0777, 0777u) << c.step;
  }
  // The link itself may go; what it points at stays.
  EXPECT_EQ(ops.lstat(dir.path() / "link")->kind, base::FileInfo::Kind::other);
  ASSERT_TRUE(ops.remove(dir.path() / "link").ok());
  EXPECT_EQ(testsupport::read_text(real / "sub/file.txt"), "behind");
}

// A link only root can have put where it is (a home folder kept on another disk, say) is gone
// through, to an absolute or a relative target, whichever way the folder is resolved; a user's
// link, root's link in a folder others may write or in a user's folder, a user's link behind
// root's, and root's links in a loop are not.
TEST(NoFollowFileOps, ALinkOnlyRootCanHaveMadeIsGoneThroughAndNoOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links and folders of root's and of another user's";
  testsupport::TempDir dir("qb-nofollow");
  const auto real = dir.path() / "real";
  testsupport::write_text(real / "sub/file.txt", "behind");
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  auto& ops = base::no_follow_file_ops();
  const auto status = [](const auto& r) { return r.ok() ? std::string() : r.error(); };
  struct Case {
    const char* name;
    uid_t link_owner;
    uid_t folder_owner;
    unsigned folder_mode;
    bool relative;
    bool gone_through;
  } cases[] = {
      {"root's link in root's folder", 0, 0, 0755, false, true},
      {"root's relative link in root's folder", 0, 0, 0755, true, true},
      {"root's link in a sticky folder anyone may write", 0, 0, 01777, false, true},
      {"a user's link in root's folder", 65534, 0, 0755, false, false},
      {"root's link in a folder anyone may write", 0, 0, 0777, false, false},
      {"root's link in a folder its group may write", 0, 0, 0775, false, false},
      {"root's link in a user's folder", 0, 65534, 0755, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir.path() / ("f" + std::to_string(++n));
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const auto link = folder / "home";
    std::filesystem::create_directory_symlink(c.relative ? std::filesystem::path("../real") : real, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    const std::string expected = c.gone_through ? "" : loop;
    for (const auto how : {base::FolderWalk::kernel, base::FolderWalk::walk}) {
      const auto fd = base::open_folder_no_follow(link / "sub", how);
      EXPECT_EQ(status(fd), expected);
      if (fd) ::close(*fd);
    }
    const std::string mine = "made" + std::to_string(n);
    EXPECT_EQ(status(ops.create_dirs(link / "sub" / mine / "x", 0700)), expected);
    EXPECT_EQ(status(ops.read_file(link / "sub/file.txt", 100)), expected);
    auto w = ops.open_writable(link / "sub" / (mine + ".txt"), base::WriteMode::truncate, 0600);
    EXPECT_EQ(status(w), expected);
    if (w) ASSERT_TRUE((*w)->close().ok());
    EXPECT_EQ(std::filesystem::exists(real / "sub" / mine / "x"), c.gone_through);
    EXPECT_EQ(std::filesystem::exists(real / "sub" / (mine + ".txt")), c.gone_through);
    EXPECT_EQ(ops.lstat(link)->kind, base::FileInfo::Kind::other) << "a link as the last part is never gone through";
  }

  // Behind root's link, a user's link is refused as anywhere else.
  const auto home = dir.path() / "f1/home";
  testsupport::write_text(dir.path() / "elsewhere/file.txt", "elsewhere");
  user_link(dir.path() / "elsewhere", real / "sub/users");
  for (const auto how : {base::FolderWalk::kernel, base::FolderWalk::walk}) {
    const auto fd = base::open_folder_no_follow(home / "sub/users", how);
    EXPECT_EQ(status(fd), loop);
    if (fd) ::close(*fd);
  }
  EXPECT_EQ(status(ops.create_dirs(home / "sub/users/x", 0700)), loop);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere/x"));

  // Root's links in a loop end with the kernel's ELOOP, not a hang.
  std::filesystem::create_directory_symlink(dir.path() / "f1/b", dir.path() / "f1/a");
  std::filesystem::create_directory_symlink(dir.path() / "f1/a", dir.path() / "f1/b");
  for (const auto how : {base::FolderWalk::kernel, base::FolderWalk::walk}) {
    const auto fd = base::open_folder_no_follow(dir.path() / "f1/a/x", how);
    EXPECT_EQ(status(fd), loop);
    if (fd) ::close(*fd);
  }
}

TEST(NoFollowFileOps, PathsWithoutLinksWorkAsEverAndAFifoNeverBlocks) {
  testsupport::TempDir dir("qb-nofollow");
  auto& ops = base::no_follow_file_ops();
  const auto tree = dir.path() / "a/./b/../b";
  ASSERT_TRUE(ops.create_dirs(tree / "c", 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a/b/c"));
  auto w = ops.open_writable(tree / "c/f", base::WriteMode::truncate, 0644);
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_TRUE((*w)->append("0123456789").ok());
  ASSERT_TRUE((*w)->close().ok());
  EXPECT_EQ(*ops.read_file(tree / "c/f", 100), "0123456789");
  EXPECT_EQ(*ops.read_range(tree / "c/f", 6, 4), "6789");
  EXPECT_EQ(ops.stat(tree / "c/f")->size, 10u);
  EXPECT_EQ(*ops.canonical(tree / "c/f"), dir.path() / "a/b/c/f");
  ASSERT_TRUE(ops.rename(tree / "c/f", tree / "g").ok());
  ASSERT_TRUE(ops.link(tree / "g", tree / "h").ok());
  ASSERT_TRUE(ops.set_mode(tree / "h", 0600).ok());
  ASSERT_TRUE(ops.sync_dir(tree).ok());
  ASSERT_TRUE(ops.lock_dir(tree).ok());
  auto names = ops.list_dir(tree);
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"c", "g", "h"}));
  auto held = ops.hold(tree / "g", base::HeldKind::regular);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(ops.hold(tree, base::HeldKind::regular).error(), "Is a directory (os error 21)");
  EXPECT_EQ(ops.stat(tree / "missing").code(), ErrCode::not_found);
  EXPECT_EQ(ops.create_exclusive(tree / "g", 0600).code(), ErrCode::exists);

  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(ops.read_file(tree / "fifo", 100).error(), "not a regular file");
  EXPECT_FALSE(ops.open_writable(tree / "fifo", base::WriteMode::existing, 0600).ok());  // no reader: ENXIO
  EXPECT_EQ(ops.hold(tree / "fifo", base::HeldKind::regular).error(), "not a regular file");

  ASSERT_TRUE(ops.remove_all(dir.path() / "a").ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
  EXPECT_TRUE(ops.remove_all(dir.path() / "a").ok());  // nothing there is no failure
}
