/*
 * Runs the elevated executor on real files in a temporary folder and checks the file system
 * afterwards: contents, owners, modes and what must not be there. Ops go through
 * `execute_elevated_task` with a LocalEnv whose variables name the user who asked, while a
 * scripted apt-get stands in for the real one and progress values are collected in a vector. Error
 * texts are compared in full, as they show which step refused and on which path. Tests that need
 * files of several users skip themselves unless run as root.
 */
#include "installer/src/elevated/executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "base/fs/atomic_file.h"
#include "base/fs/file_ops.h"
#include "base/keystore/key_table.h"
#include "installer/tests/support/fake_tools.h"
#include "installer/tests/support/local_env.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Call = std::vector<std::string>;
using installertest::FakeTools;

// A status line is "pmstatus", a package, a number and a text, split at the first three colons, so
// "Setting up foo: 1.2" keeps its own colon. "+3e1" reads as 30, while " 12", "+-1" and an empty
// number give no value at all. "nan" and "inf" do parse, but JSON has no such numbers, so the
// progress becomes null and the text is kept. A line that ends after the number has an empty text.
TEST(AptProgress, StatusLinesBecomeProgressValues) {
  struct Case {
    const char* line;
    std::optional<json> value;
  } cases[] = {
      {"pmstatus:foo:12.5:Unpacking foo", json{{"progress", 12.5}, {"text", "Unpacking foo"}}},
      {"pmstatus:foo:40:Setting up foo: 1.2", json{{"progress", 40.0}, {"text", "Setting up foo: 1.2"}}},
      {"pmstatus:foo:nan:odd", json{{"progress", nullptr}, {"text", "odd"}}},
      {"pmstatus:foo:inf:odd", json{{"progress", nullptr}, {"text", "odd"}}},
      {"pmstatus:foo:+3e1", json{{"progress", 30.0}, {"text", ""}}},
      {"pmstatus:foo:-1: x ", json{{"progress", -1.0}, {"text", " x "}}},
      {"pmstatus:foo:lots:text", std::nullopt},
      {"pmstatus:foo: 12:text", std::nullopt},
      {"pmstatus:foo::text", std::nullopt},
      {"pmstatus:foo", std::nullopt},
      {"pmstatus:foo:+-1:x", std::nullopt},
      {"dlstatus:foo:12:x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(apt_progress(c.line), c.value) << c.line;
  // The number stays a floating-point one even when whole: "40" is written out as 40.0.
  EXPECT_EQ(apt_progress("pmstatus:foo:40:x")->dump(), R"({"progress":40.0,"text":"x"})");
}

class ExecutorTest : public ::testing::Test {
 protected:
  // `progress` is not cleared between calls, so a test that runs several tasks sees the values of
  // all of them in order.
  base::Status run(std::vector<Op> ops) {
    return execute_elevated_task(env, Task{std::move(ops)}, [this](const json& v) { progress.push_back(v); },
                                 HelperStreams::task_file);
  }
  fs::path at(const std::string& rel) const { return tmp.path() / rel; }

  FakeTools fakes;
  testsupport::TempDir tmp{"qb-exec"};
  installertest::LocalEnv env;
  std::vector<json> progress;
};

TEST_F(ExecutorTest, OperationsRunInOrderAndStopAtTheFirstFailure) {
  testsupport::write_text(at("a"), "a");
  // The middle op fails on purpose. "out/a" shows that work done before the failure is kept, not
  // rolled back, and the absent "out/b" that nothing after it ran.
  const auto s = run({Op{Op::Place{at("a").string(), at("out/a").string(), std::nullopt, false}},
                      Op{Op::Run{{"sh", "-c", "exit 2"}}},
                      Op{Op::Place{at("a").string(), at("out/b").string(), std::nullopt, false}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "sh exited with 2");
  EXPECT_TRUE(fs::exists(at("out/a")));
  EXPECT_FALSE(fs::exists(at("out/b")));
}

TEST_F(ExecutorTest, RunReportsStartFailuresExitCodesAndSignals) {
  // A program that cannot be started reports the system's error under its own name, while one that
  // ran reports its exit code. `kill -KILL $$` makes the shell end itself by a signal, which
  // leaves no exit code, so -1 is shown instead.
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {{}, "empty command"},
      {{"/no/such/program", "x"}, "/no/such/program: No such file or directory (os error 2)"},
      {{"sh", "-c", "exit 3"}, "sh exited with 3"},
      {{"sh", "-c", "kill -KILL $$"}, "sh exited with -1"},
  };
  for (const auto& c : cases) {
    const auto s = run({Op{Op::Run{c.argv}}});
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error(), c.message);
  }
  EXPECT_TRUE(run({Op{Op::Run{{"true"}}}}));
}

TEST_F(ExecutorTest, AptInstallsThePackagesAndReportsItsStatusLines) {
  const fs::path seen = fakes.root() / "apt-env";
  // Six lines come out, and three become progress: plain text and the unreadable number "lots" are
  // passed over, "nan" gives null. The last line has no newline, so the reader must also deliver
  // what is left when the output ends.
  fakes.add("apt-get", "echo \"$DEBIAN_FRONTEND\" > '" + seen.string() + "'\n" + R"SH(
printf 'Reading package lists...\r\n'
printf 'pmstatus:foo:12.5:Unpacking foo\n'
printf 'pmstatus:foo:lots:ignored\n'
printf 'pmstatus:foo:nan:Configuring: foo\n'
printf 'Done\n'
printf 'pmstatus:foo:100:Installed foo')SH");
  ASSERT_TRUE(run({Op{Op::Apt{{"/c/foo.deb", "/c/bar.deb"}}}}));
  // `APT::Status-Fd=1` sends the status lines to standard output, mixed with apt's ordinary text,
  // which is why the executor has to tell them apart.
  EXPECT_EQ(fakes.calls().back(), (Call{"apt-get", "install", "-y", "--allow-downgrades", "-o", "APT::Status-Fd=1", "-o",
                                        "Dpkg::Use-Pty=0", "/c/foo.deb", "/c/bar.deb"}));
  EXPECT_EQ(testsupport::read_text(seen), "noninteractive\n");
  EXPECT_EQ(progress, (std::vector<json>{json{{"progress", 12.5}, {"text", "Unpacking foo"}},
                                         json{{"progress", nullptr}, {"text", "Configuring: foo"}},
                                         json{{"progress", 100.0}, {"text", "Installed foo"}}}));
}

TEST_F(ExecutorTest, AFailingAptNamesTheLastLineItWrote) {
  // The message ends with the last line that says something. In the first case the line of blanks
  // is skipped and the carriage return trimmed; in the second, with nothing on standard error, the
  // status line and the blanks after "Broken packages" are skipped. With no output at all the text
  // after the colon is empty.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"echo 'E: first' >&2; printf 'E: Unable to locate package\\r\\n  \\n' >&2; exit 100",
       "apt-get exited with 100: E: Unable to locate package"},
      {"echo 'Reading'; echo 'Broken packages'; echo 'pmstatus:foo:5:x'; echo '  '; exit 100",
       "apt-get exited with 100: Broken packages"},
      {"exit 100", "apt-get exited with 100: "},
      {"kill -KILL $$", "apt-get exited with -1: "},
  };
  for (const auto& c : cases) {
    fakes.add("apt-get", c.body);
    const auto s = run({Op{Op::Apt{{"/c/foo.deb"}}}});
    ASSERT_FALSE(s) << c.body;
    EXPECT_EQ(s.error(), c.message);
  }
}

struct Owned {
  unsigned uid, gid, mode;
  bool operator==(const Owned&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Owned& o) { return os << o.uid << ":" << o.gid << " " << std::oct << o.mode; }
// Uses lstat, so a link shows its own owner and not its target's. The mask keeps the permission
// bits and drops the file type. A path that cannot be read gives all zeros, which differs from a
// placed file by its mode, since those have 0644.
Owned owned(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// As root: placed files go to the operation's owner, else to the user who asked, with mode 0644.
TEST_F(ExecutorTest, PlaceMovesOrCopiesThenHandsTheFileToItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  // The source is made 0700 below, so the 0644 found on the copy cannot have been carried over
  // from it.
  testsupport::write_text(at("src/app.bin"), "bin");
  ::chmod(at("src/app.bin").c_str(), 0700);
  // Copied into a folder chain that does not exist yet; the source stays.
  ASSERT_TRUE(run({Op{Op::Place{at("src/app.bin").string(), at("deep/er/app.bin").string(), std::nullopt, false}}}));
  EXPECT_TRUE(fs::exists(at("src/app.bin")));
  EXPECT_EQ(testsupport::read_text(at("deep/er/app.bin")), "bin");
  EXPECT_EQ(owned(at("deep/er/app.bin")), (Owned{0, 0, 0644})) << "no owner: the helper's, mode 0644";

  // The user who asked places a file of its own.
  ASSERT_EQ(::chown(at("src/app.bin").c_str(), 65534, 65534), 0);
  // PKEXEC_UID wins over SUDO_USER: had "root" been taken, the moved file would belong to uid 0
  // and not to 65534.
  env.vars = {{"PKEXEC_UID", "65534"}, {"SUDO_USER", "root"}};
  ASSERT_TRUE(run({Op{Op::Place{at("src/app.bin").string(), at("moved.bin").string(), std::nullopt, true}}}));
  EXPECT_FALSE(fs::exists(at("src/app.bin"))) << "moved on one volume";
  EXPECT_EQ(owned(at("moved.bin")).uid, 65534u);
  EXPECT_EQ(owned(at("moved.bin")).mode, 0644u);

  // The op's own owner goes before the user who asked, so "0:65534" gives uid 0 and gid 65534. The
  // next place names no owner and replaces that same file, and its uid turns from 0 to 65534, the
  // uid of "nobody". So a destination that exists is overwritten and does not keep its former
  // owner.
  env.vars = {{"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"}};
  ASSERT_TRUE(run({Op{Op::Place{at("moved.bin").string(), at("again.bin").string(), "0:65534", false}}}));
  EXPECT_EQ(owned(at("again.bin")), (Owned{0, 65534, 0644}));
  ASSERT_TRUE(run({Op{Op::Place{at("moved.bin").string(), at("again.bin").string(), std::nullopt, false}}}));
  EXPECT_EQ(owned(at("again.bin")).uid, 65534u) << "SUDO_USER names the user who asked";
  // An owner chown would read as an option is never used.
  env.vars = {{"SUDO_UID", "65534"}};
  // With "-R" refused as an owner the file stays with the helper as 0:0; the uid in SUDO_UID is
  // not used in its place.
  ASSERT_TRUE(run({Op{Op::Place{at("moved.bin").string(), at("again.bin").string(), "-R", false}}}));
  EXPECT_EQ(owned(at("again.bin")), (Owned{0, 0, 0644}));

  // The op is movable, yet the message is the copy's: when the move does not work the copy is
  // tried, and its error is the one reported. It names the destination although the source is what
  // is missing.
  auto s = run({Op{Op::Place{at("missing").string(), at("x").string(), std::nullopt, true}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "copy to " + at("x").string() + ": No such file or directory (os error 2)");
  // A regular file stands where the destination's parent folder should be, so the step fails at
  // making the folder, before any copying.
  testsupport::write_text(at("file"), "");
  s = run({Op{Op::Place{at("moved.bin").string(), at("file/x").string(), std::nullopt, false}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "mkdir " + at("file").string() + ": Not a directory (os error 20)");
}

// The helper runs as root on paths a user can swap during the administrator prompt: a link is
// never followed, neither to read what it points at nor to hand that over.
TEST_F(ExecutorTest, PlaceAndKeysNeverFollowALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  testsupport::write_text(at("root-only"), "secret");
  ::chmod(at("root-only").c_str(), 0600);
  fs::create_symlink(at("root-only"), at("src.bin"));
  // Both ways are tried, as a move and a copy reach the source differently. The op names 65534 as
  // owner, so a followed link would show either as a "dest.bin" or as a changed owner on
  // "root-only".
  for (const bool movable : {false, true}) {
    auto s = run({Op{Op::Place{at("src.bin").string(), at("dest.bin").string(), "65534", movable}}});
    ASSERT_FALSE(s) << movable;
    EXPECT_EQ(s.error(), "copy to " + at("dest.bin").string() + ": Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(fs::exists(at("dest.bin"))) << movable;
    EXPECT_EQ(owned(at("root-only")), (Owned{0, 0, 0600})) << movable;
  }
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The source's
  // type has to be found out without such a wait, or this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  auto s = run({Op{Op::Place{at("fifo").string(), at("dest.bin").string(), std::nullopt, false}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "copy to " + at("dest.bin").string() + ": not a regular file");

  // The first run makes a valid store. Its key is then replaced by a link to a file of exactly 32
  // bytes, the length a key must have, so the link is the only reason left for the second run to
  // fail.
  ASSERT_TRUE(run({Op{Op::Keys{at("store").string(), "65534:65534", {{"openai", "sk"}}}}}));
  fs::remove(at("store/secret.key"));
  testsupport::write_text(at("key-elsewhere"), std::string(32, 'k'));
  fs::create_symlink(at("key-elsewhere"), at("store/secret.key"));
  // Kept to show that the failed run left the table byte for byte as it was, without the "xai"
  // entry.
  const std::string table = testsupport::read_text(at("store/keys.json"));
  s = run({Op{Op::Keys{at("store").string(), "65534:65534", {{"xai", "sk"}}}}});
  ASSERT_FALSE(s) << "the key is not read through the link";
  EXPECT_EQ(s.error(), "read " + at("store/secret.key").string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(owned(at("key-elsewhere")).uid, 0u) << "the link's target keeps its owner";
  EXPECT_EQ(testsupport::read_text(at("store/keys.json")), table);
}

// A link anywhere on a path, not only as its last part, would lead the helper's writes into a
// folder the user cannot write: a parent folder of `keys` and `place` swapped for a link, or a
// folder deeper up the path, fails the operation, and nothing lands behind the link.
TEST_F(ExecutorTest, NoLinkOnThePathIsFollowedAnywhere) {
  const std::string loop = ": Too many levels of symbolic links (os error 40)";
  fs::create_directories(at("root-only"));
  ::chmod(at("root-only").c_str(), 0700);
  testsupport::write_text(at("root-only/secret.bin"), "secret");
  fs::create_directories(at("user"));
  // One link stands for the folder an op writes into directly, the other for a folder further up
  // the path, where a check of the last part alone would miss it.
  for (const char* link : {"user/store", "user/deep"}) {
    fs::create_directory_symlink(at("root-only"), at(link));
    // Made as the user makes it: run as root, a link of root's in a folder only root may write is
    // one the helper goes through.
    if (::geteuid() == 0) ASSERT_EQ(::lchown(at(link).c_str(), 65534, 65534), 0);
  }
  testsupport::write_text(at("user/app.bin"), "app");
  const std::string app = at("user/app.bin").string();
  // The path in the message tells which step met the link. Keys fail at making the store folder, a
  // place at making the destination's parent, and a place whose source lies behind a link fails at
  // the copy, after its own destination folder was accepted.
  struct Case {
    const char* name;
    Op op;
    std::string error;
  } cases[] = {
      {"keys into a linked store folder", Op{Op::Keys{at("user/store").string(), std::nullopt, {{"openai", "sk"}}}},
       "mkdir " + at("user/store").string() + loop},
      {"keys below a linked folder", Op{Op::Keys{at("user/deep/er/store").string(), std::nullopt, {{"openai", "sk"}}}},
       "mkdir " + at("user/deep/er/store").string() + loop},
      {"place into a linked parent", Op{Op::Place{app, at("user/store/app.bin").string(), std::nullopt, false}},
       "mkdir " + at("user/store").string() + loop},
      {"place moved into a linked parent", Op{Op::Place{app, at("user/store/app.bin").string(), std::nullopt, true}},
       "mkdir " + at("user/store").string() + loop},
      {"place below a linked folder", Op{Op::Place{app, at("user/deep/er/app.bin").string(), std::nullopt, false}},
       "mkdir " + at("user/deep/er").string() + loop},
      {"place from below a linked folder", Op{Op::Place{at("user/deep/secret.bin").string(), at("user/out.bin").string(), std::nullopt, true}},
       "copy to " + at("user/out.bin").string() + loop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = run({c.op});
    // A run that succeeds counts as an empty error, so an op that wrongly goes through shows up as
    // a mismatch and the checks below still run.
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error);
    // Folders are listed as well as files, so even an empty "er" made behind the link would be
    // noticed.
    std::vector<std::string> behind;
    for (const auto& e : fs::recursive_directory_iterator(at("root-only"))) behind.push_back(e.path().filename().string());
    EXPECT_EQ(behind, std::vector<std::string>{"secret.bin"}) << "nothing lands behind the link";
    EXPECT_FALSE(fs::exists(at("user/out.bin"))) << "nothing is read through the link";
    EXPECT_EQ(testsupport::read_text(at("user/app.bin")), "app");
  }

  // The same folders reached without a link are used as ever.
  ASSERT_TRUE(run({Op{Op::Keys{at("root-only/store").string(), std::nullopt, {{"openai", "sk"}}}}}));
  ASSERT_TRUE(run({Op{Op::Place{app, at("root-only/er/app.bin").string(), std::nullopt, false}}}));
  EXPECT_EQ(testsupport::read_text(at("root-only/er/app.bin")), "app");
}

// A user may hard-link into its own folders any file it may read and write (and, where no guard
// stops it, any file at all), and name any path. The helper, run for that user, takes only the
// user's own files with one name: a hard link to another user's file or to root's, or a file of
// someone else, is neither moved, copied, read nor handed over, and the task fails naming it.
// Files of the user's own, and files the helper makes in the step, are taken as ever.
TEST_F(ExecutorTest, OnlyTheAskingUsersOwnFilesWithOneNameAreTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  // 65534 is the user who asks, set through PKEXEC_UID. 1234 is just a number for someone else;
  // chown by number needs no account.
  constexpr unsigned kUser = 65534, kOther = 1234;
  env.vars = {{"PKEXEC_UID", std::to_string(kUser)}};
  const auto put = [](const fs::path& p, const std::string& text, unsigned uid, unsigned gid, unsigned mode) {
    testsupport::write_text(p, text);
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  // What a place's source, a store's key file and its table are in each case, by name.
  const std::map<std::string, std::string> bytes = {
      {"model.bin", "model bytes"}, {"secret.key", std::string(32, 'k')}, {"keys.json", R"({"xai": "brek:v1:eA=="})"}};
  const std::vector<std::string> victims = {"other/model.bin", "other/secret.key", "other/keys.json",
                                            "root/model.bin", "root/secret.key", "root/keys.json"};
  for (const auto& [name, text] : bytes) {
    put(at("other/" + name), text, kOther, kUser, 0660);  // a file the user may read and write
    put(at("root/" + name), text, 0, 0, 0600);
  }
  // Owner, group, mode and contents together, so a victim that is handed over, has its mode
  // changed or is written to differs from its snapshot in each of these cases.
  const auto state = [&](const fs::path& p) { return std::pair(owned(p), testsupport::read_text(p)); };
  std::map<std::string, std::pair<Owned, std::string>> before;
  for (const auto& v : victims) before[v] = state(at(v));

  enum class Step { moved, copied, key, table };  // the file each step finds: its source, secret.key, keys.json
  enum class There { other_link, root_link, other_file, root_file, own, none };
  const std::string link = " is a file with 2 names (a hard link)";
  struct Case {
    const char* name;
    Step step;
    There there;
    std::string why;  // empty: the step succeeds
  } cases[] = {
      {"place moved, a link to another user's file", Step::moved, There::other_link, link},
      {"place copied, a link to another user's file", Step::copied, There::other_link, link},
      {"keys, secret.key a link to another user's file", Step::key, There::other_link, link},
      {"keys, keys.json a link to another user's file", Step::table, There::other_link, link},
      {"place moved, a link to root's file", Step::moved, There::root_link, link},
      {"place copied, a link to root's file", Step::copied, There::root_link, link},
      {"keys, secret.key a link to root's file", Step::key, There::root_link, link},
      {"keys, keys.json a link to root's file", Step::table, There::root_link, link},
      {"place copied, root's file", Step::copied, There::root_file,
       " is owned by user 0, not by the user the task is for (65534)"},
      {"keys, secret.key of another user", Step::key, There::other_file,
       " is owned by user 1234, not by the user the task is for (65534)"},
      {"place moved, the user's own file", Step::moved, There::own, ""},
      {"place copied, the user's own file", Step::copied, There::own, ""},
      {"keys, the user's own secret.key", Step::key, There::own, ""},
      {"keys, the user's own keys.json", Step::table, There::own, ""},
      {"keys into a new store: files the helper makes", Step::key, There::none, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a home of its own, with its folders given to the user, so that the file under
    // test is the only thing that can be refused.
    const fs::path home = at("case" + std::to_string(++n));
    for (const char* dir : {"", "/cache", "/Apps", "/store"}) {
      fs::create_directories(home.string() + dir);
      ASSERT_EQ(::chown((home.string() + dir).c_str(), kUser, kUser), 0);
    }
    const bool place = c.step == Step::moved || c.step == Step::copied;
    const std::string name = place ? "model.bin" : c.step == Step::key ? "secret.key" : "keys.json";
    const fs::path file = (place ? home / "cache" : home / "store") / name;
    switch (c.there) {
      case There::other_link: fs::create_hard_link(at("other/" + name), file); break;
      case There::root_link: fs::create_hard_link(at("root/" + name), file); break;
      case There::other_file: put(file, bytes.at(name), kOther, kUser, 0660); break;
      case There::root_file: put(file, bytes.at(name), 0, 0, 0600); break;
      case There::own: put(file, bytes.at(name), kUser, kUser, 0600); break;
      case There::none: break;
    }
    // "Apps/new" does not exist beforehand. Its absence after a refusal shows that the source is
    // checked before the destination's folder is made.
    const fs::path dest = home / "Apps/new/model.bin";
    // The owner "nobody" is the asking user, 65534, by name. It would be a valid owner for the
    // result, so a refusal can only come from the file that was found.
    const auto s = place ? run({Op{Op::Place{file.string(), dest.string(), "nobody", c.step == Step::moved}}})
                         : run({Op{Op::Keys{(home / "store").string(), "nobody", {{"openai", "sk"}}}}});

    for (const auto& v : victims) EXPECT_EQ(state(at(v)), before[v]) << v << " is left as it was";
    if (!c.why.empty()) {
      // A refused source reads "copy to", the destination, then the source and the reason. A
      // refused key or table reads "read" with its path, and then the same path again with the
      // reason.
      EXPECT_EQ(s.ok() ? "" : s.error(), (place ? "copy to " + dest.string() : "read " + file.string()) + ": " +
                                             file.string() + c.why);
      EXPECT_FALSE(fs::exists(dest.parent_path())) << "nothing is made for a refused source";
      if (c.step != Step::table) EXPECT_FALSE(fs::exists(home / "store/keys.json"));
      // The two names are the victim's and this link's; files put there directly have just one and
      // are left out. Were the link kept, the next case on the same victim would make a third name
      // and the message would no longer say 2.
      if (c.there != There::root_file && c.there != There::other_file) {
        std::error_code ec;
        EXPECT_EQ(fs::hard_link_count(file, ec), 2u) << "the link stays where it was";
        fs::remove(file);  // the next case's link is the second name again
      }
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    if (place) {
      EXPECT_EQ(testsupport::read_text(dest), "model bytes");
      EXPECT_EQ(owned(dest).uid, kUser);
      EXPECT_EQ(owned(dest).mode, 0644u);
      // After a move the source is gone, after a copy it is still there.
      EXPECT_EQ(fs::exists(file), c.step == Step::copied);
      continue;
    }
    // Both files must end up with the user, whether they were there before or the helper, running
    // as root, has just made them.
    for (const char* f : {"store/secret.key", "store/keys.json"}) EXPECT_EQ(owned(home / f).uid, kUser) << f;
    const auto table = base::keystore::parse_key_table(testsupport::read_text(home / "store/keys.json"));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->count("openai"), 1u);
    // Only the table cases start with a keys.json. The others get a new table holding "openai"
    // alone, so "xai" must be absent there.
    EXPECT_EQ(table->count("xai"), c.step == Step::table ? 1u : 0u) << "the user's own entries are kept";
  }
}

// A store folder the helper made goes to the store's owner; a folder of another user does not,
// also when a user puts one in the place of the folder the helper has just made.
TEST_F(ExecutorTest, OnlyAStoreFolderTheHelperMadeIsHandedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of other users";
  // Swaps the store folder for another user's right after the helper made it.
  struct SwapAfterMaking : base::ForwardingFileOps {
    using ForwardingFileOps::ForwardingFileOps;
    // Set anew for each case; an empty `other` turns the swap off.
    fs::path store, other;
    base::Status create_dirs(const fs::path& dir, unsigned mode) override {
      // The real folder is made first and the swap follows at once, so the caller is told of
      // success while the path already leads to another folder. Comparing with `store` keeps the
      // swap from happening on other folders.
      auto made = target_.create_dirs(dir, mode);
      if (made && !other.empty() && dir == store) {
        // The folder just made is moved aside to "store.made", which frees the name for the other
        // user's folder.
        fs::rename(store, fs::path(store) += ".made");
        fs::rename(other, store);
      }
      return made;
    }
  } files(base::no_follow_file_ops());
  struct SwapEnv : installertest::LocalEnv {
    // Null until it is pointed at the wrapper below, which has to happen before a task runs,
    // because the accessor dereferences it.
    base::FileOps* no_follow = nullptr;
    base::FileOps& no_follow_files() override { return *no_follow; }
  } swap_env;
  swap_env.no_follow = &files;
  swap_env.vars = {{"PKEXEC_UID", "65534"}};
  struct Case {
    const char* name;
    bool there;    // the store folder is another user's before the step
    bool swapped;  // another user's folder takes the place of the one the helper made
    unsigned uid;  // the store folder's owner after the step
  } cases[] = {
      {"a folder the helper made", false, false, 65534},
      {"another user's folder", true, false, 1234},
      {"another user's folder put in place of the one made", false, true, 1234},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = at("home" + std::to_string(++n));
    files.store = home / "store";
    files.other = c.swapped ? home / "other" : fs::path();
    // The other user's folder is put either at the store's own path before the step, or beside it
    // as "other", to be swapped in while the step runs.
    if (c.there || c.swapped) {
      const fs::path theirs = c.there ? files.store : files.other;
      fs::create_directories(theirs);
      ASSERT_EQ(::chown(theirs.c_str(), 1234, 1234), 0);
    }
    // Called directly because `run` would use the fixture's environment, which does not have the
    // swapping file operations.
    const auto s = execute_elevated_task(swap_env, Task{{Op{Op::Keys{files.store.string(), "nobody", {{"openai", "sk"}}}}}},
                                         discard_progress, HelperStreams::task_file);
    ASSERT_TRUE(s) << s.error();
    // In the third case the path is the one the helper made, but the folder now there is not, and
    // it keeps uid 1234. Having made a folder of that name is therefore not enough to hand it
    // over.
    EXPECT_EQ(owned(files.store).uid, c.uid);
    // The key table is the helper's own work and goes to the given owner in all three cases, also
    // inside a folder that stays with someone else.
    EXPECT_EQ(owned(files.store / "keys.json").uid, 65534u);
  }
}

// Across volumes the rename fails and the file is copied instead.
TEST_F(ExecutorTest, AMovableFileOnAnotherVolumeIsCopied) {
  struct stat a {}, b {};
  // Different device numbers mean different volumes, and a rename between those fails. With the
  // same number the rename would work and the copy would not be reached.
  if (::stat("/dev/shm", &a) != 0 || ::stat(tmp.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second volume here";
  }
  // /dev/shm is shared by the whole machine, so the process id keeps test runs going on at the
  // same time from using one file.
  const fs::path src = fs::path("/dev/shm") / ("qb-exec-" + std::to_string(::getpid()));
  testsupport::write_text(src, "x");
  ASSERT_TRUE(run({Op{Op::Place{src.string(), at("here").string(), std::nullopt, true}}}));
  // The op is movable, but falling back to a copy leaves the source in place, so a caller cannot
  // count on its being gone. The test removes it itself, as it lies outside the temporary folder.
  EXPECT_TRUE(fs::exists(src));
  EXPECT_EQ(testsupport::read_text(at("here")), "x");
  fs::remove(src);
}

TEST_F(ExecutorTest, KeysAreSealedAndHandedToTheGivenOwnerOrTheFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  ASSERT_TRUE(run({Op{Op::Keys{at("store").string(), "65534:65534", {{"openai", "sk"}}}}}));
  for (const char* f : {"store/keys.json", "store/secret.key", "store"}) {
    EXPECT_EQ(owned(at(f)).uid, 65534u) << f << ": a store folder the helper made goes to the owner too";
    EXPECT_EQ(owned(at(f)).gid, 65534u) << f;
  }
  // The first run gave the store's files to 65534. The second has to read them, so it must be
  // asked for by that same user.
  env.vars = {{"PKEXEC_UID", "65534"}};  // the store's user asks
  ASSERT_TRUE(run({Op{Op::Keys{at("store").string(), std::nullopt, {{"xai", "sk"}}}}}));
  // Two entries: "openai" from the first run and "xai" from the second. The existing table is
  // added to, not replaced.
  EXPECT_EQ(base::keystore::parse_key_table(testsupport::read_text(at("store/keys.json")))->size(), 2u);
  EXPECT_EQ(owned(at("store/keys.json")).uid, 65534u) << "without an owner: the folder's";

  // This folder is there before the step and belongs to root, while PKEXEC_UID still names 65534.
  // The files follow the folder's owner and not the user who asked.
  fs::create_directories(at("roots"));
  ASSERT_TRUE(run({Op{Op::Keys{at("roots").string(), std::nullopt, {{"openai", "sk"}}}}}));
  EXPECT_EQ(owned(at("roots/keys.json")).uid, 0u) << "a folder of root's: the files stay the helper's";

  // A key file that exists must hold exactly 32 bytes. This one holds 5, and the task fails with a
  // message naming the file.
  testsupport::write_text(at("bad/secret.key"), "short");
  const auto s = run({Op{Op::Keys{at("bad").string(), std::nullopt, {{"xai", "sk"}}}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), at("bad/secret.key").string() + " is not a 32-byte key");
}

}  // namespace
}  // namespace installer
