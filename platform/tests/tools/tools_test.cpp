// Each stand-in run as the installer runs it: by its macOS name, found through PATH.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <thread>

#include "base/proc/process.h"
#include "platform/tools/app_bundle.h"
#include "tests/support/eventually.h"
#include "tool_fixture.h"

namespace fs = std::filesystem;
using namespace tools_test;

extern char** environ;

namespace {

// lstat reports on a link itself, not its target. The mask keeps the set-id and sticky bits, so a
// stray one fails the comparison. A missing file gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A mounted filesystem has another device number than the folder above it. If either path is
// missing the answer is false.
bool is_mount_point(const fs::path& p) {
  struct stat a, b;
  return ::stat(p.c_str(), &a) == 0 && ::stat(p.parent_path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

bool running_as_root() { return ::geteuid() == 0; }

// The two ways the shell line of an administrator run is built by the installer: every word in
// single quotes, then escaped for an AppleScript string.
std::string admin_script(const std::vector<std::string>& words) {
  // The shell quoting must come first, because it adds backslashes that the AppleScript escaping
  // then has to double.
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += '\'';
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : w) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  std::string escaped;
  // Continuing the example, 'it'\''s' becomes 'it'\\''s', which the AppleScript parser turns back
  // into the shell's form.
  for (char c : line) escaped += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : std::string(1, c);
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

// Starts a direct child without waiting, so that the caller can ask waitpid about it. posix_spawn
// does not search PATH, so argv[0] must be a full path. Returns -1 on failure.
pid_t start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// An app bundle whose program is a copy of a system program (so /proc names the bundle).
fs::path bundle_of_copy(const fs::path& apps, const std::string& name, const char* program) {
  // The program has to be a real copy: for a link, /proc/<pid>/exe would show the system program's
  // own path. With no Info.plist, main is found as the single program. copy_file throws if the
  // target exists, so use a name once per folder.
  const fs::path exe = apps / (name + ".app") / "Contents" / "MacOS" / "main";
  fs::create_directories(exe.parent_path());
  fs::copy_file(program, exe);
  fs::permissions(exe, fs::perms(0755));
  return exe;
}

// Keeps the source tree and the check of its contents side by side, because the same check serves
// a mounted image and one unpacked into a folder. Change one and the other must follow.
class DiskImage : public StandInTest {
 protected:
  // The tree the image holds: an app bundle and a package beside it.
  fs::path make_source() {
    // The tree holds what a careless copy loses: an executable mode, a mode closed to others, a
    // link, and a name with a blank.
    const fs::path src = root_ / "src";
    write_file(src / "Tool.app" / "Contents" / "MacOS" / "tool", "#!/bin/sh\necho tool\n", 0755);
    write_file(src / "Tool.app" / "Contents" / "Resources" / "data.txt", "data", 0640);
    // The link text is relative to Contents and must come back as "MacOS", not as a resolved path.
    fs::create_directory_symlink("MacOS", src / "Tool.app" / "Contents" / "Current");
    write_file(src / "Read me.pkg", "pkg");
    return src;
  }
  void expect_image_contents(const fs::path& mp) {
    EXPECT_EQ(read_file(mp / "Tool.app" / "Contents" / "MacOS" / "tool"), "#!/bin/sh\necho tool\n");
    EXPECT_EQ(mode_of(mp / "Tool.app" / "Contents" / "MacOS" / "tool"), 0755u);
    EXPECT_EQ(mode_of(mp / "Tool.app" / "Contents" / "Resources" / "data.txt"), 0640u);
    EXPECT_EQ(fs::read_symlink(mp / "Tool.app" / "Contents" / "Current"), "MacOS");
    EXPECT_EQ(read_file(mp / "Read me.pkg"), "pkg");
  }
};

// Follows one image through its life: create, attach, a refused second attach, detach, a refused
// second detach, then attach again in the same folder. Each step depends on the state left by the
// one before.
TEST_F(DiskImage, CreateAttachDetachRoundTrip) {
  const fs::path src = make_source();
  Ran created = run({"hdiutil", "create", "-srcfolder", src.string(), "-ov", "-volname", "Tool", (root_ / "img").string()});
  ASSERT_EQ(created.status, 0) << created.err;
  const fs::path image = root_ / "img.dmg";  // the extension is added as hdiutil does
  EXPECT_EQ(created.out, "created: " + image.string() + "\n");

  // The installer's command line, into its own mount point folder.
  const fs::path mp = root_ / "tmp folder" / "corvantis-dmg-4242";  // mountinfo escapes the blank
  Ran attached = run({"hdiutil", "attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mp.string(), image.string()});
  ASSERT_EQ(attached.status, 0) << attached.err;
  expect_image_contents(mp);
  // Where the user may not mount, the tree is unpacked into the folder instead, and there it is
  // not read-only.
  if (is_mount_point(mp)) {
    // Mounted: the image cannot be changed, not even by root.
    const int fd = ::open((mp / "new").c_str(), O_WRONLY | O_CREAT, 0644);
    // EROFS shows that the filesystem itself refuses. EACCES would only speak of missing rights,
    // which do not hold root back.
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EROFS);
    if (fd >= 0) ::close(fd);
  }

  // The folder is in use by the first attach, so the second must fail rather than cover or mix the
  // contents.
  Ran again = run({"hdiutil", "attach", "-mountpoint", mp.string(), image.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "hdiutil: attach failed - Device or resource busy\n");

  // The option stands after the folder, an order the tool has to accept, and -quiet suppresses the
  // "ejected" line seen at the end of the test.
  Ran detached = run({"hdiutil", "detach", mp.string(), "-quiet"});
  ASSERT_EQ(detached.status, 0) << detached.err;
  EXPECT_EQ(detached.out, "");
  EXPECT_FALSE(is_mount_point(mp));
  EXPECT_TRUE(fs::is_directory(mp));  // the mount point folder stays, empty
  EXPECT_TRUE(fs::is_empty(mp));

  // -force does not turn a detach with nothing attached into a success, and -quiet does not
  // silence the error.
  Ran twice = run({"hdiutil", "detach", mp.string(), "-force", "-quiet"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "hdiutil: detach failed - No such file or directory\n");

  // The same folder takes the next image.
  ASSERT_EQ(run({"hdiutil", "attach", "-quiet", "-mountpoint", mp.string(), image.string()}).status, 0);
  expect_image_contents(mp);
  // Without -quiet the detach names the folder in quotes.
  Ran ejected = run({"hdiutil", "detach", mp.string()});
  EXPECT_EQ(ejected.status, 0);
  EXPECT_EQ(ejected.out, "\"" + mp.string() + "\" ejected.\n");
}

TEST_F(DiskImage, AUserWhoCannotMountGetsTheTreeInTheFolderAndDetachEmptiesOnlyThatFolder) {
  if (!running_as_root()) GTEST_SKIP() << "runs as nobody from root; CreateAttachDetachRoundTrip covers this path here";
  if (!nobody_can_run_tools()) GTEST_SKIP() << "the user nobody cannot reach " << root_;
  const fs::path src = make_source();
  // Made by root, so the chmod below has to let nobody read the image.
  ASSERT_EQ(run({"hdiutil", "create", "-quiet", "-srcfolder", src.string(), (root_ / "img.dmg").string()}).status, 0);
  ::chmod((root_ / "img.dmg").c_str(), 0644);
  const fs::path home = root_ / "nobody";
  fs::create_directories(home);
  // The tool creates its mount point folder as nobody and so needs a parent it may write to.
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  const fs::path mp = home / "corvantis-dmg-1";

  const RunOptions nobody = RunOptions::nobody();
  Ran attached = run({"hdiutil", "attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mp.string(),
                      (root_ / "img.dmg").string()}, nobody);
  ASSERT_EQ(attached.status, 0) << attached.err;
  // Shows that the unpacking path was taken; otherwise the rest would only repeat the mounted
  // case.
  EXPECT_FALSE(is_mount_point(mp));
  expect_image_contents(mp);

  // A folder with other contents is never taken, and never emptied.
  const fs::path docs = home / "docs";
  // The folder is handed to nobody below, so the two refusals that follow come from its contents
  // and not from missing rights.
  write_file(docs / "keep.txt", "mine");
  ::chown(docs.c_str(), kNobody, kNobody);
  Ran busy = run({"hdiutil", "attach", "-mountpoint", docs.string(), (root_ / "img.dmg").string()}, nobody);
  EXPECT_EQ(busy.status, 1);
  // No attach filled this folder. Emptying it on a detach, even with -force, would delete the
  // user's own files.
  Ran refused = run({"hdiutil", "detach", docs.string(), "-force"}, nobody);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "hdiutil: detach failed - No such file or directory\n");
  EXPECT_EQ(read_file(docs / "keep.txt"), "mine");

  Ran detached = run({"hdiutil", "detach", mp.string(), "-quiet"}, nobody);
  ASSERT_EQ(detached.status, 0) << detached.err;
  EXPECT_TRUE(fs::is_directory(mp));
  // What attach unpacked is gone, while the folder itself stays, just as after a real unmount.
  EXPECT_TRUE(fs::is_empty(mp));
}

// An image unpacked (by a user who may not mount) onto a disk that fills up: the failure says the
// disk is full, not that the image is bad, and the folder is emptied again. The small disk is a
// tmpfs in a mount namespace of the test's own; the tool runs in a user namespace below it, where
// it may not mount, as an ordinary user.
TEST_F(DiskImage, AnImageUnpackedOntoAFullDiskSaysTheDiskIsFullAndLeavesNothing) {
  // A trial run with the harmless command true: some systems forbid such namespaces to ordinary
  // users.
  if (run({"unshare", "--user", "--map-root-user", "--mount", "true"}).status != 0) {
    GTEST_SKIP() << "no user and mount namespace can be made here";
  }
  // At 1 MiB the file is four times the size of the 256k disk, so unpacking must run out of space
  // part-way through it.
  write_file(root_ / "src" / "Tool.app" / "Contents" / "MacOS" / "tool", std::string(1024 * 1024, 'x'), 0755);
  const fs::path image = root_ / "img.dmg";
  ASSERT_EQ(run({"hdiutil", "create", "-quiet", "-srcfolder", (root_ / "src").string(), image.string()}).status, 0);
  const fs::path small = root_ / "small";
  fs::create_directories(small);
  // $1 is the small disk's folder and $2 the image. Status 125 marks a failed mount, to keep a
  // broken setup apart from a failing tool. The tool's status is saved in s before echo overwrites
  // $?, and the listing is taken inside the namespace because the tmpfs cannot be seen from
  // outside.
  const std::string script =
      "mount -t tmpfs -o size=256k qb-small \"$1\" || exit 125\n"
      "unshare --user hdiutil attach -nobrowse -readonly -noautoopen -mountpoint \"$1/corvantis-dmg-1\" \"$2\"\n"
      "s=$?\n"
      "echo \"left:$(ls -A \"$1/corvantis-dmg-1\")\"\n"
      "exit $s\n";
  // The second sh fills $0, so that the folder and the image arrive as $1 and $2.
  Ran full = run({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh", small.string(),
                  image.string()});
  ASSERT_NE(full.status, 125) << full.err;
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_EQ(last_line(full.err), "hdiutil: attach failed - No space left on device") << full.err;
  // tar's own message about the file must come through ahead of the summary on the last line.
  EXPECT_NE(full.err.find("tar: ./Tool.app/Contents/MacOS/tool: "), std::string::npos) << full.err;
  // Nothing after "left:" means that ls -A listed no entry, not even a hidden one.
  EXPECT_EQ(full.out, "left:\n");
}

// Each row gives the arguments, the exit status and the last line of the error text. An empty text
// stands for a usage error, where only the beginning of the output is checked.
TEST_F(DiskImage, FailuresReportLikeHdiutil) {
  const fs::path mp = root_ / "mp";
  // The two files test different things: this one has the right extension but no image inside,
  // while the next must survive a create that lacks -ov.
  write_file(root_ / "garbage.dmg", std::string(4096, 'x'));
  write_file(root_ / "existing.dmg", "old");
  fs::create_directories(root_ / "folder");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string last_err_line;
  } cases[] = {
      {{"attach", "-mountpoint", mp.string(), (root_ / "none.dmg").string()}, 1,
       "hdiutil: attach failed - No such file or directory"},
      {{"attach", "-mountpoint", mp.string(), (root_ / "garbage.dmg").string()}, 1,
       "hdiutil: attach failed - image not recognized"},
      {{"attach", "-mountpoint", mp.string(), (root_ / "folder").string()}, 1,
       "hdiutil: attach failed - image not recognized"},
      {{"attach", (root_ / "existing.dmg").string()}, 1, ""},  // no mount point: usage
      {{"attach", "-readwrite", "-mountpoint", mp.string(), (root_ / "existing.dmg").string()}, 1, ""},
      {{"detach", (root_ / "nowhere").string()}, 1, "hdiutil: detach failed - No such file or directory"},
      {{"create", "-srcfolder", (root_ / "folder").string(), (root_ / "existing").string()}, 1,
       "hdiutil: create failed - File exists"},
      {{"create", "-srcfolder", (root_ / "missing").string(), (root_ / "new").string()}, 1,
       "hdiutil: create failed - No such file or directory"},
      {{"create", (root_ / "new").string()}, 1,
       "hdiutil: create failed - only images made from a folder (-srcfolder) can be created here"},
      {{"mount", "x"}, 1, ""},
      {{}, 1, ""},
  };
  for (const auto& c : cases) {
    Ran r = run_tool("hdiutil", c.args);
    // One row has no arguments, and front() on an empty vector is undefined.
    const std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
    if (!c.last_err_line.empty()) EXPECT_EQ(last_line(r.err), c.last_err_line) << shown;
    else EXPECT_TRUE(r.err.starts_with("Usage") || r.err.starts_with("hdiutil: ")) << shown << ": " << r.err;
  }
  // A failed attach leaves nothing mounted and nothing in the folder.
  EXPECT_FALSE(is_mount_point(mp));
  // Both outcomes are allowed: the folder was not made at all, or it was made and left empty.
  EXPECT_TRUE(!fs::exists(mp) || fs::is_empty(mp));
  // "existing" gained its extension before the check, so the file at risk was existing.dmg.
  EXPECT_EQ(read_file(root_ / "existing.dmg"), "old");
}

using Ditto = StandInTest;

// The first half copies to a place that does not exist yet, the second merges into the copy just
// made.
TEST_F(Ditto, CopiesATreeKeepingModesLinksAndTimes) {
  const fs::path src = root_ / "src";
  write_file(src / "App.app" / "Contents" / "MacOS" / "app", "#!/bin/sh\n", 0755);
  write_file(src / "App.app" / "Contents" / "Resources" / "secret", "s", 0600);
  write_file(src / "App.app" / "Contents" / "Resources" / "ro.txt", "r", 0444);
  fs::create_directories(src / "App.app" / "Contents" / "Empty");
  ::chmod((src / "App.app" / "Contents" / "Empty").c_str(), 0500);  // filled last, so copies fine
  // Both links must be copied as links. Following this one would duplicate the program, and
  // following the dangling one below would fail.
  fs::create_symlink("../MacOS/app", src / "App.app" / "Contents" / "Resources" / "link");
  fs::create_symlink("/nowhere/at/all", src / "App.app" / "dangling");
  // The first entry is the access time, the second the modification time. They are set after the
  // file is written, because a write would set the modification time anew.
  const struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
  ::utimensat(AT_FDCWD, (src / "App.app" / "Contents" / "MacOS" / "app").c_str(), times, 0);

  const fs::path dst = root_ / "Applications" / "App.app";
  // The target names the new bundle itself: the contents of App.app go into dst, not into
  // dst/App.app. Its parent folder does not exist beforehand and has to be made.
  Ran r = run({"ditto", (src / "App.app").string(), dst.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file(dst / "Contents" / "MacOS" / "app"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(dst / "Contents" / "MacOS" / "app"), 0755u);
  EXPECT_EQ(mode_of(dst / "Contents" / "Resources" / "secret"), 0600u);
  EXPECT_EQ(mode_of(dst / "Contents" / "Resources" / "ro.txt"), 0444u);
  EXPECT_EQ(mode_of(dst / "Contents" / "Empty"), 0500u);
  EXPECT_EQ(fs::read_symlink(dst / "Contents" / "Resources" / "link"), "../MacOS/app");
  EXPECT_EQ(fs::read_symlink(dst / "dangling"), "/nowhere/at/all");
  struct stat st;
  ASSERT_EQ(::stat((dst / "Contents" / "MacOS" / "app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);

  // Into an existing tree: same names are replaced, others stay; a file goes into a folder.
  write_file(dst / "Contents" / "MacOS" / "app", "old", 0700);
  write_file(dst / "Contents" / "extra", "kept");
  ASSERT_EQ(run({"ditto", (src / "App.app").string(), dst.string()}).status, 0);
  EXPECT_EQ(read_file(dst / "Contents" / "MacOS" / "app"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(dst / "Contents" / "MacOS" / "app"), 0755u);
  EXPECT_EQ(read_file(dst / "Contents" / "extra"), "kept");
  // With a folder as target, a single file keeps its own name: root_/secret.
  ASSERT_EQ(run({"ditto", (src / "App.app" / "Contents" / "Resources" / "secret").string(), root_.string()}).status, 0);
  EXPECT_EQ(read_file(root_ / "secret"), "s");
}

// Error texts are compared whole, as a caller may show them to the user.
TEST_F(Ditto, FailuresReportLikeDitto) {
  fs::create_directories(root_ / "tree" / "sub");
  write_file(root_ / "file", "f");
  // The second row copies a folder below itself, which could go on without end as the copy keeps
  // growing, so it must be refused up front. The fourth gives two sources, and these need a folder
  // as target because one file cannot hold both.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{(root_ / "missing").string(), (root_ / "out").string()},
       "ditto: " + (root_ / "missing").string() + ": No such file or directory\n"},
      {{(root_ / "tree").string(), (root_ / "tree" / "sub" / "copy").string()},
       "ditto: " + (root_ / "tree" / "sub" / "copy").string() + ": cannot copy " + (root_ / "tree").string() +
           " into itself\n"},
      {{(root_ / "tree").string(), (root_ / "file").string()},
       "ditto: " + (root_ / "file").string() + ": File exists\n"},
      {{(root_ / "file").string(), (root_ / "tree").string(), (root_ / "file").string()},
       "ditto: " + (root_ / "file").string() + ": Not a directory\n"},
      {{(root_ / "file").string()}, "Usage: ditto [-v] [-V] src [ ... src ] dst\n"},
      {{"-x", (root_ / "file").string(), (root_ / "out").string()},
       "ditto: unknown option -x\nUsage: ditto [-v] [-V] src [ ... src ] dst\n"},
  };
  for (const auto& c : cases) {
    Ran r = run_tool("ditto", c.args);
    EXPECT_EQ(r.status, 1) << c.args.front();
    EXPECT_EQ(r.err, c.err) << c.args.front();
  }
  // This file was the target of two refused copies and must not have been truncated.
  EXPECT_EQ(read_file(root_ / "file"), "f");
}

using Xattr = StandInTest;

// There is nothing to remove here, and that counts as success, so an installer's clean-up step
// passes. Status 1 means a missing file, 2 a call that is not supported or lacks a file name.
TEST_F(Xattr, RemovingSucceedsWithoutChangesAndMissingFilesFail) {
  write_file(root_ / "App.app" / "f", "x");
  const std::string app = (root_ / "App.app").string();
  const std::string missing = (root_ / "missing").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-dr", "com.apple.quarantine", app}, 0, ""},
      {{"-d", "com.apple.quarantine", app}, 0, ""},
      {{"-c", "-r", app}, 0, ""},
      {{"-dr", "com.apple.quarantine", missing}, 1, "xattr: No such file: " + missing + "\n"},
      {{"-l", app}, 2, ""},
      {{"-w", "k", "v", app}, 2, ""},
      {{"-d", "com.apple.quarantine"}, 2, ""},
      {{}, 2, ""},
  };
  for (const auto& c : cases) {
    Ran r = run_tool("xattr", c.args);
    const std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.status, c.status) << shown;
    // Usage errors are checked by their beginning alone; their rows leave err empty.
    if (c.status != 2) EXPECT_EQ(r.err, c.err) << shown;
    else EXPECT_TRUE(r.err.starts_with("usage: xattr")) << shown;
  }
  EXPECT_EQ(read_file(root_ / "App.app" / "f"), "x");
}

using Installer = StandInTest;

// The target differs from the package in two ways that a plain unpack would overwrite: the mode of
// opt and the link lib.
TEST_F(Installer, UnpacksThePackageIntoTheTargetKeepingWhatIsThere) {
  const fs::path staging = root_ / "staging";
  write_file(staging / "opt" / "tool" / "bin" / "tool", "#!/bin/sh\n", 0755);
  write_file(staging / "lib" / "tool" / "data", "d", 0644);
  ::chmod((staging / "opt").c_str(), 0777);
  const fs::path pkg = root_ / "My Tool.pkg";
  // A package here is a gzip-compressed tar of the tree. Packing "." puts the top folders in with
  // their modes, so the 0777 of opt is on offer and must lose against the 0711 already in the
  // target.
  ASSERT_EQ(base::run_and_wait({"tar", "-czf", pkg.string(), "-C", staging.string(), "."})->status, 0);

  // The target: a folder whose mode must stay and a link to a folder (as /lib -> usr/lib).
  const fs::path target = root_ / "target";
  fs::create_directories(target / "opt");
  ::chmod((target / "opt").c_str(), 0711);
  fs::create_directories(target / "usr" / "lib");
  // The package has lib as a folder. An unpacker that put a folder in the link's place would leave
  // usr/lib without the new file, and on a real system would cut off everything reached through
  // /lib.
  fs::create_directory_symlink("usr/lib", target / "lib");

  Ran r = run({"installer", "-pkg", pkg.string(), "-target", target.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The package name is the file name without its extension, "My Tool".
  EXPECT_EQ(r.out, "installer: Package name is My Tool\ninstaller: Installing at base path " + target.string() +
                       "\ninstaller: The install was successful.\n");
  EXPECT_EQ(mode_of(target / "opt" / "tool" / "bin" / "tool"), 0755u);
  EXPECT_EQ(mode_of(target / "opt"), 0711u);
  EXPECT_TRUE(fs::is_symlink(target / "lib"));
  // Read through usr/lib to prove that the file went where the link leads.
  EXPECT_EQ(read_file(target / "usr" / "lib" / "tool" / "data"), "d");
}

// The row with target "/" names a missing package, so it has to fail before anything is unpacked
// there. The usage row leaves out the target, which has no default.
TEST_F(Installer, FailuresReportLikeInstaller) {
  write_file(root_ / "bad.pkg", "not a package");
  const std::string pkg = (root_ / "bad.pkg").string();
  const std::string missing = (root_ / "missing.pkg").string();
  fs::create_directories(root_ / "target");
  struct Case {
    std::vector<std::string> args;
    std::string last_err_line;
  } cases[] = {
      {{"-pkg", missing, "-target", "/"}, "installer: Error - the package path specified was invalid: '" + missing + "'."},
      {{"-pkg", pkg, "-target", (root_ / "none").string()},
       "installer: Error - the target specified was invalid: '" + (root_ / "none").string() + "'."},
      {{"-pkg", pkg, "-target", (root_ / "target").string()},
       "installer: The install failed. (The package could not be unpacked.)"},
      {{"-pkg", pkg}, "Usage: installer -pkg <package> -target <folder> [-verbose] [-dumplog] [-allowUntrusted]"},
  };
  for (const auto& c : cases) {
    Ran r = run_tool("installer", c.args);
    // Every row has at least two arguments, so index 1 exists; it names the package.
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(last_line(r.err), c.last_err_line) << c.args[1];
  }
  // The bad package must be turned down without leaving parts behind.
  EXPECT_TRUE(fs::is_empty(root_ / "target"));
}

// Replaces the password prompt by a small script, so each answer of pkexec can be played without a
// user at the screen.
class Osascript : public StandInTest {
 protected:
  // A pkexec first on PATH that runs `body` (a shell script fragment).
  RunOptions with_pkexec(const std::string& body) {
    const fs::path fakes = root_ / "fakes";
    // Each call overwrites the last fake, so a test can go through several bodies in turn.
    write_file(fakes / "pkexec", "#!/bin/sh\n" + body + "\n", 0755);
    ::chmod(fakes.c_str(), 0755);
    // The fake runs as nobody when the tests run as root, so this folder is opened to all for the
    // record it writes.
    const fs::path rec = root_ / "rec";
    fs::create_directories(rec);
    ::chmod(rec.c_str(), 0777);
    // From root the stand-in would run the line directly: run it as nobody to reach the prompt.
    return RunOptions::with_fakes(fakes, running_as_root());
  }
};

// On success the output ends in one line feed: it is added to "no end", not doubled after "two",
// and stands alone for true. On failure the output is dropped and the status is 1; the command's
// own code goes in brackets after its error text, or after a general sentence if it wrote none.
TEST_F(Osascript, ShellScriptPrintsItsOutputAndFailsWithItsErrorText) {
  struct Case {
    std::string command;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"printf 'one\\ntwo\\n'", 0, "one\ntwo\n", ""},
      {"printf 'no end'", 0, "no end\n", ""},
      {"true", 0, "\n", ""},
      {"echo out; echo warning >&2; echo 'disk full' >&2; exit 3", 1, "", "execution error: warning\ndisk full (3)\n"},
      {"exit 2", 1, "", "execution error: The command exited with a non-zero status. (2)\n"},
  };
  for (const auto& c : cases) {
    std::string escaped;
    // Only the AppleScript escaping is needed, as the command is shell text already. The \n in the
    // printf row must be doubled, or the parser would decode it and the shell would see a line
    // break.
    for (char ch : c.command) escaped += ch == '\\' ? "\\\\" : ch == '"' ? "\\\"" : std::string(1, ch);
    const std::string script = "do shell script \"" + escaped + "\"";
    Ran r = run({"osascript", "-e", script});
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    // The error range spans the whole script: do shell script "exit 2" has 24 characters, so the
    // text starts with "0:24: ".
    const std::string where = "0:" + std::to_string(script.size()) + ": ";
    EXPECT_EQ(r.err, c.err.empty() ? "" : where + c.err) << c.command;
  }
}

TEST_F(Osascript, AdministratorRunAsRootRunsTheQuotedWordsUnchanged) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  // What the installer's administrator prompt sends: each word single-quoted, then escaped.
  Ran r = run({"osascript", "-e", admin_script({"printf", "%s|", "a b", "it's", "q\"uote", "back\\slash", "$HOME"})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a b|it's|q\"uote|back\\slash|$HOME|\n");
  Ran id = run({"osascript", "-e", admin_script({"id", "-u"})});
  EXPECT_EQ(id.out, "0\n");
  // The line finds the stand-ins on the caller's PATH.
  Ran found = run({"osascript", "-e", "do shell script \"command -v installer\" with administrator privileges"});
  EXPECT_EQ(found.out, (bin_ / "installer").string() + "\n");
}

// pkexec reports its own trouble with 126 and 127, codes that a shell also uses for the line it
// runs. The rows pair them up: 127 after the line ran is the line's failure, but 127 from a pkexec
// that never ran it is a refusal and becomes -60005. Likewise 126 is either the line's own exit or
// a cancelled prompt, -128.
TEST_F(Osascript, AdministratorRunWithoutRootGoesThroughThePrompt) {
  if (running_as_root() && !nobody_can_run_tools()) GTEST_SKIP() << "the user nobody cannot reach " << root_;
  // The "granted" row is the one that writes here, so what is read after the loop is its command
  // line.
  const fs::path rec = root_ / "rec" / "pkexec-args";
  struct Case {
    const char* name;
    std::string pkexec_body;
    std::string line;
    int status;
    std::string out;
    std::string err_end;
  } cases[] = {
      {"granted", "echo \"$@\" > " + rec.string() + "; exec \"$@\"", "echo granted", 0, "granted\n", ""},
      // The line itself fails with the codes pkexec uses for itself: it is not a refusal.
      // (sh says "not found", or "Permission denied" when nobody cannot read a PATH entry)
      {"line not found", "exec \"$@\"", "no-such-program-here", 1, "", "(127)\n"},
      {"line exits 126", "exec \"$@\"", "exit 126", 1, "",
       "The command exited with a non-zero status. (126)\n"},
      {"cancelled", "exit 126", "echo never", 1, "", "execution error: User canceled. (-128)\n"},
      {"refused", "echo 'Error executing command as another user: Not authorized' >&2; exit 127", "echo never", 1,
       "", "execution error: Error executing command as another user: Not authorized (-60005)\n"},
  };
  for (const auto& c : cases) {
    const RunOptions options = with_pkexec(c.pkexec_body);
    Ran r = run({"osascript", "-e", "do shell script \"" + c.line + "\" with administrator privileges"}, options);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    // Only the end is compared, because the start holds the script position and, for a missing
    // program, the shell's own wording.
    EXPECT_TRUE(r.err.ends_with(c.err_end)) << c.name << ": " << r.err;
  }
  // pkexec got an absolute program and the caller's PATH, the stand-ins on it.
  const std::string args = read_file(rec);
  EXPECT_TRUE(args.starts_with("/usr/bin/env PATH=" + (root_ / "fakes").string() + ":")) << args;
  EXPECT_NE(args.find(":" + bin_.string() + ":"), std::string::npos) << args;

  // Without pkexec at all the run fails as an internal authorization error.
  fs::remove(root_ / "fakes" / "pkexec");
  // With the real pkexec installed, the next run would find it and start a true authorization, so
  // the test ends here.
  if (fs::exists("/usr/bin/pkexec")) return;
  Ran none = run({"osascript", "-e", "do shell script \"echo x\" with administrator privileges"},
                 RunOptions::nobody(running_as_root()));
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.ends_with("(-60008)\n")) << none.err;
}

TEST_F(Osascript, QuitEndsOnlyTheNamedAppAndSucceedsWhenNoneRuns) {
  const fs::path apps = root_ / "apps";
  // One name is the beginning of another, to catch a match by prefix, and one holds quotes that
  // must survive the escaping.
  const std::string names[] = {"Fake Tool", "Fake", "Say \"Hi\""};
  std::map<std::string, pid_t> pids;
  for (const auto& name : names) {
    // sleep ends by itself after a minute, so a test that stops half-way does not leave programs
    // running for good.
    pids[name] = start({bundle_of_copy(apps, name, "/bin/sleep").string(), "60"});
    ASSERT_GT(pids[name], 0) << name;
  }
  auto quit = [&](const std::string& escaped_name) {
    return run({"osascript", "-e", "tell application \"" + escaped_name + "\" to quit"});
  };
  // WNOHANG does not wait, so the app must be gone by the time osascript returns. Since the apps
  // are children of this test, an ended one stays a zombie until this call collects it, and the
  // tool must not take that for a running app. A collected pid cannot be asked about again.
  auto ended_by_sigterm = [](pid_t pid) {
    int st = 0;
    return ::waitpid(pid, &st, WNOHANG) == pid && WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM;
  };
  // Returns 0 for a child that has not ended.
  auto still_running = [](pid_t pid) {
    int st = 0;
    return ::waitpid(pid, &st, WNOHANG) == 0;
  };

  // The script carries Say \"Hi\", which the parser turns back into the bundle's real name.
  Ran r = quit("Say \\\"Hi\\\"");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(ended_by_sigterm(pids["Say \"Hi\""]));
  EXPECT_TRUE(still_running(pids["Fake Tool"]));
  EXPECT_TRUE(still_running(pids["Fake"]));

  EXPECT_EQ(quit("Fake").status, 0);
  EXPECT_TRUE(ended_by_sigterm(pids["Fake"]));
  EXPECT_TRUE(still_running(pids["Fake Tool"]));  // a longer name is another app

  EXPECT_EQ(quit("Fake Tool").status, 0);
  EXPECT_TRUE(ended_by_sigterm(pids["Fake Tool"]));

  // The app has ended and been collected, so nothing matches, and that is a silent success.
  Ran none = quit("Fake Tool");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out + none.err, "");
}

// The text is searched anywhere in the output, which leaves the positions and the rest of the
// usage text open. All of these end with status 1, including the plain usage errors.
TEST_F(Osascript, OtherScriptsAndOptionsFailAsOsascriptDoes) {
  struct Case {
    std::vector<std::string> args;
    std::string err_part;
  } cases[] = {
      {{"-e", "display dialog \"hi\""}, "execution error"},
      {{"-e", "do shell script \"unterminated"}, "syntax error: Expected"},
      {{"-e", "tell application \"X\"", "-e", "quit", "-e", "end tell"}, "(-1708)"},
      {{"-l", "JavaScript", "-e", "1"}, "osascript: no such component \"JavaScript\""},
      {{"script.scpt"}, "usage: osascript"},
      {{}, "usage: osascript"},
  };
  for (const auto& c : cases) {
    Ran r = run_tool("osascript", c.args);
    const std::string shown = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << shown << ": " << r.err;
  }
}

// Lets a started program leave a note about how it was started, because open returns without
// waiting and passes nothing of it back.
class Open : public StandInTest {
 protected:
  // A bundle whose program records its pid, session, folder and arguments in `record`, then waits
  // until `release` exists (at most a few seconds).
  fs::path recording_bundle(const fs::path& bundle, const fs::path& record, const fs::path& release) {
    // Field 6 of /proc/<pid>/stat is the session; counting by blanks works since the name
    // "recorder" has none. The note is written under another name and then moved, so whoever sees
    // the record finds it complete. The loop takes 200 steps of 0.05 s, so the program ends after
    // about 10 s even if no release comes.
    write_file(bundle / "Contents" / "MacOS" / "recorder",
               "#!/bin/sh\n"
               "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
               "printf '%s %s %s %s\\n' \"$$\" \"$sid\" \"$(pwd)\" \"$*\" > '" + record.string() + ".part'\n"
               "mv '" + record.string() + ".part' '" + record.string() + "'\n"
               "i=0; while [ ! -e '" + release.string() + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n",
               0755);
    return bundle;
  }
  // The fields follow the order in which the recorder prints them.
  struct Record {
    pid_t pid = 0;
    pid_t sid = 0;
    std::string cwd;
    std::string args;
  };
  // Call it after wait_for_file, as a missing record leaves both numbers at 0. The folder is read
  // up to the next blank, so it must contain none; the arguments take the rest of the line and
  // may.
  static Record read_record(const fs::path& p) {
    std::istringstream in(read_file(p));
    Record r;
    in >> r.pid >> r.sid >> r.cwd;
    std::getline(in, r.args);
    // Drops the one blank that separates the folder from the arguments and keeps blanks that
    // belong to them.
    if (!r.args.empty() && r.args.front() == ' ') r.args.erase(0, 1);
    return r;
  }
};

TEST_F(Open, StartsTheBundleProgramNamedByInfoPlistDetached) {
  const fs::path bundle = root_ / "Applications" / "Quellbrook M1-M4.app";
  const fs::path record = root_ / "launched", release = root_ / "release";
  recording_bundle(bundle, record, release);
  // A second program makes Info.plist necessary for the choice, and it leaves a file behind if it
  // is started by mistake.
  write_file(bundle / "Contents" / "MacOS" / "helper", "#!/bin/sh\ntouch '" + (root_ / "wrong").string() + "'\n", 0755);
  write_file(bundle / "Contents" / "Info.plist",
             "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>recorder</string></dict></plist>");

  Ran r = run({"open", bundle.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(wait_for_file(record));
  const Record rec = read_record(record);
  // open has returned while the program still runs: it was not waited for.
  EXPECT_EQ(::kill(rec.pid, 0), 0);
  // A session leader's session number is its own pid. Being in another session than the test, the
  // program does not depend on the terminal or shell that called open.
  EXPECT_EQ(rec.sid, rec.pid);  // a session of its own
  EXPECT_NE(rec.sid, ::getsid(0));
  EXPECT_EQ(rec.cwd, "/");
  EXPECT_EQ(rec.args, "");
  write_file(release, "");
  // The program is not a child of this test, so waitpid cannot be used and its end is looked up by
  // pid.
  EXPECT_TRUE(testsupport::eventually([&] { return platform::tools::process_ended(rec.pid); }));
  EXPECT_FALSE(fs::exists(root_ / "wrong"));
}

// A running program is recognised by its executable's path, so a second open leaves the first copy
// alone.
TEST_F(Open, StartsABundleOnlyOnce) {
  const fs::path bundle = root_ / "Applications" / "Yes.app";
  // `yes` runs until it is killed, so a second copy would still be there to count.
  const fs::path exe = fs::canonical(bundle_of_copy(root_ / "Applications", "Yes", "/usr/bin/yes"));
  // A destructor does the killing because a failed ASSERT returns from the test at once, and yes
  // would otherwise go on forever.
  struct KillAll {
    fs::path exe;
    ~KillAll() {
      for (int pid : platform::tools::processes_running(exe)) ::kill(pid, SIGKILL);
    }
  } cleanup{exe};
  ASSERT_EQ(run({"open", bundle.string()}).status, 0);
  // There is no waiting here, so open may return only once the child has become the bundle's
  // program.
  const auto first = platform::tools::processes_running(exe);
  ASSERT_EQ(first.size(), 1u);
  // The slash at the end must not make it another bundle.
  ASSERT_EQ(run({"open", bundle.string() + "/"}).status, 0);
  // The same pid shows that the first copy was neither joined by a second nor replaced.
  EXPECT_EQ(platform::tools::processes_running(exe), first);
}

TEST_F(Open, FindsNamedAppsInTheSandboxFirstThenTheHomeFolder) {
  const fs::path home = root_ / "home", sandbox = root_ / "sb";
  const fs::path release = "/";  // always there: the programs end at once
  recording_bundle(home / "Applications" / "Demo.app", root_ / "from-home", release);
  recording_bundle(sandbox / "home" / "Applications" / "Demo.app", root_ / "from-sandbox", release);
  write_file(root_ / "doc.txt", "d");

  // Both folders hold a Demo, and separate record files tell which one ran. The document reaches
  // the program as its argument.
  Ran r = run({"open", "-a", "Demo", (root_ / "doc.txt").string()},
              RunOptions::with_env({"HOME=" + home.string(), "CORVANTIS_SANDBOX=" + sandbox.string()}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(wait_for_file(root_ / "from-sandbox"));
  EXPECT_EQ(read_record(root_ / "from-sandbox").args, (root_ / "doc.txt").string());

  // The name may carry its .app ending. The sandbox is set to nothing rather than left out, so
  // that a value inherited from the test's surroundings cannot lead the search astray.
  Ran h = run({"open", "-a", "Demo.app"}, RunOptions::with_env({"HOME=" + home.string(), "CORVANTIS_SANDBOX="}));
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_TRUE(wait_for_file(root_ / "from-home"));

  Ran missing = run({"open", "-a", "Nope"}, RunOptions::with_env({"HOME=" + home.string()}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Unable to find application named 'Nope'\n");
}

TEST_F(Open, HandsUrlsAndOtherPathsToXdgOpen) {
  const fs::path fakes = root_ / "fakes";
  const fs::path rec = root_ / "xdg";
  // "$*" joins all arguments into one line, so an extra one would show. The move at the end keeps
  // a half-written record from being read.
  write_file(fakes / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + rec.string() + ".part'; mv '" +
                                     rec.string() + ".part' '" + rec.string() + "'\n", 0755);
  const RunOptions options = RunOptions::with_fakes(fakes);
  // The rows also fix two details: a folder is handed on without its closing slash, and a plain
  // executable file is passed on as a document instead of being run.
  struct Case {
    std::string target;
    std::string handed;
  } cases[] = {
      {"https://example.test/a?b=1&c=\"d\"", "https://example.test/a?b=1&c=\"d\""},
      {"mailto:someone@example.test", "mailto:someone@example.test"},
      {root_.string() + "/", root_.string()},
      {(root_ / "fakes" / "xdg-open").string(), (root_ / "fakes" / "xdg-open").string()},
  };
  for (const auto& c : cases) {
    // Without this the wait below would be satisfied by the previous row's record.
    fs::remove(rec);
    Ran r = run({"open", c.target}, options);
    EXPECT_EQ(r.status, 0) << c.target << ": " << r.err;
    // The handler may still be writing when open returns.
    ASSERT_TRUE(wait_for_file(rec)) << c.target;
    EXPECT_EQ(read_file(rec), c.handed + "\n");
  }
}

TEST_F(Open, FailuresReportLikeOpen) {
  // The bundle exists but its program folder is empty, which must give another message than a path
  // that does not exist.
  fs::create_directories(root_ / "Broken.app" / "Contents" / "MacOS");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{(root_ / "missing.app").string()}, "The file " + (root_ / "missing.app").string() + " does not exist.\n"},
      {{(root_ / "Broken.app").string()},
       "open: The application " + (root_ / "Broken.app").string() + " cannot be opened: its executable is missing\n"},
      {{"-a"}, "open: -a needs a value\nUsage: open [-a <application>] [<file or URL> ...]\n"},
      {{}, "Usage: open [-a <application>] [<file or URL> ...]\n"},
  };
  for (const auto& c : cases) {
    Ran r = run_tool("open", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// Here the program is started under its own name, which is no tool's, so the first argument picks
// the tool and the rest go to it. A name it does not know gives status 2.
TEST_F(StandInTest, TheProgramRunsAToolNamedByItsFirstArgument) {
  auto r = base::run_and_wait({QB_STAND_INS_EXE, "xattr", "-c", root_.string()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 0);
  auto unknown = base::run_and_wait({QB_STAND_INS_EXE, "sysctl"});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->status, 2);
}

}  // namespace
