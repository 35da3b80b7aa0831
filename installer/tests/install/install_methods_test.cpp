#include "installer/src/install/install_methods.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/crypto/sha256.h"
#include "base/text/strings.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "installer/src/programs/owner.h"
#include "installer/tests/support/fake_tools.h"
#include "installer/tests/support/local_env.h"
#include "installer/tests/support/recording_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using installertest::FakeTools;
using installertest::kOsascriptRunsTheLine;
using installertest::LocalEnv;
using testsupport::read_text;
using testsupport::write_text;
namespace fs = std::filesystem;
using Call = std::vector<std::string>;
using Calls = std::vector<Call>;

Artifact make_artifact(std::string file, std::string method) {
  Artifact a;
  a.file = std::move(file);
  a.method = std::move(method);
  return a;
}

// Refuses every change below `locked` with `refusal` (by default as a folder owned by root would).
class LockedFolderOps : public base::ForwardingFileOps {
 public:
  // Only the three operations overridden here refuse; the others go to the real file system. The
  // refusal is a parameter because its error code decides whether the install turns to the
  // administrator helper.
  explicit LockedFolderOps(std::string locked, base::Err refusal = base::errno_err(EACCES))
      : ForwardingFileOps(base::posix_file_ops()), locked_(std::move(locked)), refusal_(std::move(refusal)) {}
  base::Status create_dirs(const fs::path& d, unsigned mode) override {
    if (below(d)) return refusal_;
    return target_.create_dirs(d, mode);
  }
  base::Result<std::unique_ptr<base::WritableFile>> open_writable(const fs::path& p, base::WriteMode how, unsigned mode) override {
    if (below(p)) return refusal_;
    return target_.open_writable(p, how, mode);
  }
  // Only the target of a rename is checked, so a file may still be moved out of the locked folder.
  base::Status rename(const fs::path& a, const fs::path& b) override {
    if (below(b)) return refusal_;
    return target_.rename(a, b);
  }

 private:
  // A plain text prefix, not a comparison by path component: with /s/opt locked, /s/optional would
  // be refused too, so a test must pick a name that no neighbour begins with.
  bool below(const fs::path& p) const { return p.string().starts_with(locked_); }
  std::string locked_;
  base::Err refusal_;
};

class MethodsEnv : public LocalEnv {
 public:
  // While ops is null the base environment's file operations are used. Set ops between installs
  // only, because a running install may still hold the reference returned here.
  base::FileOps& files() override { return ops ? *ops : LocalEnv::files(); }
  std::unique_ptr<base::FileOps> ops;
};

class InstallMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.vars["CORVANTIS_SANDBOX"] = sandbox.path().string();
    env.vars["TMPDIR"] = (sandbox.path() / "tmp").string();
    fs::create_directories(sandbox.path() / "tmp");
    env.executable = fakes.dir() / "helper";
    // Must follow the sandbox variable, from which the paths are derived; apps in turn needs
    // paths.home.
    paths = build_paths(env, "/payload");
    apps = paths.home + "/Applications";
    // hdiutil fills the mount point from image/ and empties it on detach; the files named
    // attach-fails, attach-full (the image unpacked onto a full disk), detach-fails and
    // ditto-fails make those steps fail.
    const std::string root = fakes.root().string();
    // On attach, $1 is the word attach, so the mount point is $6 and the image $7. On detach, $3
    // is -quiet at the first try and -force at the second, so detach-fails refuses only the
    // unforced one. Detach empties the mount point but leaves the folder, so its removal has to
    // come from the code under test.
    fakes.add("hdiutil", "case \"$1\" in\n"
                         "attach) [ -f '" + root + "/attach-fails' ] && { echo 'hdiutil: attach failed - image not "
                         "recognized' >&2; exit 1; }; [ -f '" + root + "/attach-full' ] && { echo 'tar: ./Tool.app: "
                         "Cannot mkdir: No space left on device' >&2; echo 'hdiutil: attach failed - No space left on "
                         "device' >&2; exit 1; }; stat -c %a \"$6\" > '" + root + "/mount-mode'; "
                         "cp -R '" + root + "/image/.' \"$6/\";;\n"
                         "detach) [ -f '" + root + "/detach-fails' ] && [ \"$3\" = -quiet ] && { echo 'hdiutil: "
                         "couldn'\\''t unmount - Resource busy' >&2; exit 1; }; find \"$2\" -mindepth 1 -delete;;\n"
                         "esac");
    // Copies the contents of $1 into $2, so the target name and not the bundle's own decides where
    // the app lands. With ditto-fails present it stops before it creates anything.
    fakes.add("ditto", "[ -f '" + root + "/ditto-fails' ] && { echo 'ditto: write: No space left on device' >&2; "
                       "exit 1; }; mkdir -p \"$2\" && cp -R \"$1/.\" \"$2/\"");
    // These have no script of their own: a call is recorded and succeeds, and the files it names
    // need not exist.
    for (const char* tool : {"xattr", "tar", "chown", "chmod", "msiexec"}) fakes.add(tool);
    fakes.add("osascript", kOsascriptRunsTheLine);
    // The administrator helper keeps its task file.
    fakes.add("helper", "cp \"$2\" '" + root + "/task.json'");
    fakes.add("installer");
  }

  // The engine is built at the first call and then kept, so the installs of one test log into the
  // same sink. The context is made anew from the current paths each time, which lets a test
  // replace them before it installs.
  InstallCtx ctx() {
    if (!engine) {
      auto built = build_engine_context({engine_runtime, env}, load_embedded_manifest(),
                                        PayloadLocations{PayloadLocations::Folder{"/payload"}}, sink, false);
      EXPECT_TRUE(built.ok()) << built.error();
      engine = *built;
    }
    return InstallCtx{paths, *engine, "comp", false, false, CommandHost{runtime, env}};
  }

  // Runs a task to its end without waiting out its timers. Each round gives it 2 ms of real time;
  // if it is still busy and a timer lies ahead, the fake clock jumps to that timer, so a pause of
  // 600 ms costs only a few real ones. A timer that is already due is left to fire by itself. A
  // task that never ends and sets no timer would keep this loop running forever.
  template <class T>
  base::async::Joined<T> drive(base::async::Task<T> task) {
    auto h = runtime.spawn(std::move(task));
    for (;;) {
      if (auto r = h.wait_for(2ms)) return std::move(*r);
      if (auto next = runtime.next_timer(); next && *next > env.fake_clock->now()) {
        env.fake_clock->advance(*next - env.fake_clock->now());
      }
    }
  }

  // A fresh job for each install starts the byte counters at zero, so a test can read what this
  // one install counted. With own_copy set, the file at path belongs to the installer and may be
  // moved instead of copied.
  base::Result<std::string> install(const std::string& path, const Artifact& a, bool own_copy = false) {
    job = std::make_shared<FetchJob>("comp", a, ArtifactSource{}, false, 0);
    context = std::make_unique<InstallCtx>(ctx());
    return drive(install_artifact(path, *job, *context, job->counters, own_copy));
  }

  // The methods' notes: the engine's log lines about the component.
  std::vector<std::string> noted() const { return sink->log_texts("comp"); }
  // The ending of a name decides what is made: .app a bundle whose tool file reads "new", .pkg a
  // plain file, anything else an empty folder. Entries are added to what is already there, so a
  // test with several images must remove the folder first.
  void make_image(const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      if (e.ends_with(".app")) {
        write_text(fakes.root() / "image" / e / "Contents" / "MacOS" / "tool", "new");
      } else if (e.ends_with(".pkg")) {
        write_text(fakes.root() / "image" / e, "pkg");
      } else {
        fs::create_directories(fakes.root() / "image" / e);
      }
    }
    // Needed for an empty list too, since the attach script copies from this folder.
    fs::create_directories(fakes.root() / "image");
  }
  void flag(const std::string& name) { write_text(fakes.root() / name, ""); }
  std::string task_json() { return read_text(fakes.root() / "task.json"); }
  // The programs run, the disk image's mount point written as `mount`: it is a new private folder
  // "corvantis-dmg-4242-<random>" in the temporary folder, gone once the image is detached.
  Calls calls() {
    Calls out = fakes.calls();
    std::string real;
    for (const auto& c : out) {
      // An attach call has 8 entries with the program name, which puts the mount point at index 6.
      // A later attach replaces an earlier one here, so a test that installs several images must
      // clear the recorded calls in between.
      if (c.size() == 8 && c[0] == "hdiutil" && c[1] == "attach") real = c[6];
    }
    // Without an attach there is nothing to replace, and the calls are returned as recorded.
    if (real.empty()) return out;
    const std::string prefix = (sandbox.path() / "tmp").string() + "/corvantis-dmg-4242-";
    EXPECT_TRUE(real.starts_with(prefix) && real.size() == prefix.size() + 12) << real;
    for (auto& c : out) {
      for (auto& arg : c) {
        // The path can sit inside a longer argument, such as an administrator script, so a search
        // is needed rather than a comparison of whole arguments. It goes on behind the inserted
        // text and does not look at that again.
        for (auto at = arg.find(real); at != std::string::npos; at = arg.find(real, at + mount.size())) {
          arg.replace(at, real.size(), mount);
        }
      }
    }
    return out;
  }
  // The mount points left in the temporary folder.
  std::vector<std::string> mount_points() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(sandbox.path() / "tmp")) {
      if (e.path().filename().string().starts_with("corvantis-dmg-")) out.push_back(e.path().string());
    }
    return out;
  }
  Call attach_call(const std::string& image) {
    return {"hdiutil", "attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount, image};
  }

  FakeTools fakes;
  testsupport::TempDir sandbox{"qb-methods"};
  MethodsEnv env;
  // Must come after env, whose clock it takes. Members are destroyed in reverse order, so the
  // context and the engine go before the runtimes they were given.
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 4, .clock = env.fake_clock}};
  Paths paths;
  const std::string mount = "<mount>";
  std::string apps;
  // The engine only takes the methods' notes: its own tasks run on a clock of their own, so the
  // timers a test looks at are the methods'.
  base::async::TaskRunner engine_runtime{{.workers = 1, .blocking_threads = 1, .clock = std::make_shared<base::FakeClock>()}};
  std::shared_ptr<installertest::RecordingSink> sink = std::make_shared<installertest::RecordingSink>();
  std::shared_ptr<Engine> engine;
  // The job and the context are members so that they outlive the task using them and the counters
  // can be read after install() has returned.
  std::shared_ptr<FetchJob> job;
  std::unique_ptr<InstallCtx> context;
};

// ---- disk images

TEST_F(InstallMethodsTest, DiskImageCopiesTheAppBundleNotThePackageIntoTheSandboxApplications) {
  // The package comes first by name, so code that took the first entry it could install would fail
  // here.
  make_image({"Read me.pkg", "Tool.app"});
  auto r = install("/dl/Tool.dmg", make_artifact("Tool.dmg", "dmg"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Installed");
  // The bundle is first copied under a hidden temporary name in the same folder. The quarantine
  // mark is removed at the final name, so the swap lies between ditto and xattr.
  EXPECT_EQ(calls(), (Calls{attach_call("/dl/Tool.dmg"),
                                  {"ditto", mount + "/Tool.app", apps + "/.Tool.app.corvantis-new-4242"},
                                  {"xattr", "-dr", "com.apple.quarantine", apps + "/Tool.app"},
                                  {"hdiutil", "detach", mount, "-quiet"}}));
  EXPECT_EQ(read_text(apps + "/Tool.app/Contents/MacOS/tool"), "new");
  EXPECT_EQ(noted(), (std::vector<std::string>{"installed to " + apps + "/Tool.app"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);  // nothing left beside it
  EXPECT_EQ(read_text(fakes.root() / "mount-mode"), "700\n");  // nobody else can swap the bundle
  EXPECT_TRUE(mount_points().empty());
}

TEST_F(InstallMethodsTest, AnInstalledBundleIsAskedToQuitGivenTimeAndReplacedByTheNewCopy) {
  make_image({"Tool.app"});
  write_text(apps + "/Tool.app/Contents/MacOS/tool", "old");
  write_text(apps + "/Tool.app/old-only", "x");
  // The steps of install() are repeated here without drive(), which would move the clock past the
  // pause this test wants to look at.
  job = std::make_shared<FetchJob>("comp", make_artifact("Tool.dmg", "dmg"), ArtifactSource{}, false, 0);
  context = std::make_unique<InstallCtx>(ctx());
  auto h = runtime.spawn(install_artifact("/dl/Tool.dmg", *job, *context, job->counters, false));
  // The pause is the one timer that runs: 600 ms from the quit request, and nothing moves before.
  ASSERT_TRUE(testsupport::eventually([&] { return runtime.next_timer().has_value(); }));
  const base::MonoTime pause_end = *runtime.next_timer();
  EXPECT_EQ(pause_end - env.fake_clock->now(), 600ms);
  // The attach and the quit request have run; ditto has to wait for the pause to end.
  EXPECT_EQ(calls().size(), 2u);
  // A sleep of our own to 599 ms ends on the pass over the sleeps that sees the moved clock: the
  // pause is still waiting after it.
  auto seen = runtime.spawn(runtime.sleep_until(env.fake_clock->now() + 599ms));
  env.fake_clock->advance(599ms);
  ASSERT_TRUE(seen.wait_for(10s).has_value());
  EXPECT_EQ(runtime.next_timer(), pause_end);
  EXPECT_EQ(calls().size(), 2u);
  // 599 ms and this 1 ms make up the 600 ms, so the pause ends exactly now and the copy may go on.
  env.fake_clock->advance(1ms);
  auto r = h.wait_for(10s);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(calls(), (Calls{attach_call("/dl/Tool.dmg"),
                                  {"osascript", "-e", "tell application \"Tool\" to quit"},
                                  {"ditto", mount + "/Tool.app", apps + "/.Tool.app.corvantis-new-4242"},
                                  {"xattr", "-dr", "com.apple.quarantine", apps + "/Tool.app"},
                                  {"hdiutil", "detach", mount, "-quiet"}}));
  EXPECT_EQ(read_text(apps + "/Tool.app/Contents/MacOS/tool"), "new");
  // A file that only the old bundle had must be gone: the bundle is replaced as a whole, not
  // merged with the new one.
  EXPECT_FALSE(fs::exists(apps + "/Tool.app/old-only"));
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
}

TEST_F(InstallMethodsTest, AFailedCopyLeavesTheInstalledAppWorkingAndStillDetaches) {
  make_image({"Tool.app"});
  write_text(apps + "/Tool.app/Contents/MacOS/tool", "old");
  // The copy fails after the old app was asked to quit. Since it was going to a temporary name,
  // the installed bundle has not been touched by then and must still read "old".
  flag("ditto-fails");
  auto r = install("/dl/Tool.dmg", make_artifact("Tool.dmg", "dmg"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ditto exited with code 1: ditto: write: No space left on device");
  EXPECT_EQ(read_text(apps + "/Tool.app/Contents/MacOS/tool"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
  EXPECT_EQ(calls().back(), (Call{"hdiutil", "detach", mount, "-quiet"}));
}

TEST_F(InstallMethodsTest, AnAppNameIsEscapedForTheQuitRequest) {
  make_image({"Say \"Hi\\.app"});
  // The quit request is only sent for a bundle that is already installed, so one with the same
  // name has to be there first.
  write_text(apps + "/Say \"Hi\\.app/x", "old");
  ASSERT_TRUE(install("/dl/t.dmg", make_artifact("t.dmg", "dmg")).ok());
  EXPECT_EQ(calls()[1], (Call{"osascript", "-e", "tell application \"Say \\\"Hi\\\\\" to quit"}));
}

TEST_F(InstallMethodsTest, WhatTheImageHoldsDecidesAndTheImageIsAlwaysDetached) {
  struct Case {
    const char* name;
    std::vector<std::string> image;
    std::vector<std::string> flags;
    base::Result<std::string> result;
    Calls calls;
  };
  // Built with the placeholder instead of the real mount point, which calls() swaps in inside the
  // recorded script as well, so that both texts can be compared.
  const std::string pkg_script = admin_script("installer", {"-pkg", mount + "/Read me.pkg", "-target", "/"});
  const Case cases[] = {
      {"a package alone goes to the system installer as administrator",
       {"Read me.pkg"}, {}, std::string("Package installed"),
       {attach_call("/dl/x.dmg"), {"osascript", "-e", pkg_script}, {"installer", "-pkg", mount + "/Read me.pkg", "-target", "/"},
        {"hdiutil", "detach", mount, "-quiet"}}},
      {"a folder alone is no app",
       {"Docs"}, {}, base::err("No .app found inside the disk image"),
       {attach_call("/dl/x.dmg"), {"hdiutil", "detach", mount, "-quiet"}}},
      {"a failed attach detaches nothing",
       {"Tool.app"}, {"attach-fails"}, base::err("hdiutil attach exited with code 1: hdiutil: attach failed - image not recognized"),
       {attach_call("/dl/x.dmg")}},
      {"a full disk while the image is unpacked names the folder it was unpacked in",
       {"Tool.app"}, {"attach-full"},
       base::err("hdiutil attach exited with code 1: hdiutil: attach failed - No space left on device — the disk "
                 "that holds " + (sandbox.path() / "tmp").string() + " is full"),
       {attach_call("/dl/x.dmg")}},
      {"a refused detach is forced",
       {"Docs"}, {"detach-fails"}, base::err("No .app found inside the disk image"),
       {attach_call("/dl/x.dmg"), {"hdiutil", "detach", mount, "-quiet"}, {"hdiutil", "detach", mount, "-force", "-quiet"}}},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so image, flags and recorded calls of the case before are
    // cleared. A flag left behind would make the next attach or detach fail, and old calls would
    // spoil the comparison of the whole list.
    fs::remove_all(fakes.root() / "image");
    for (const char* f : {"attach-fails", "attach-full", "detach-fails"}) fs::remove(fakes.root() / f);
    fakes.clear_calls();
    make_image(c.image);
    for (const auto& f : c.flags) flag(f);
    auto r = install("/dl/x.dmg", make_artifact("x.dmg", "dmg"));
    EXPECT_EQ(r.ok(), c.result.ok()) << c.name;
    // Success text and error text share one comparison; the check of ok() just before keeps an
    // error from passing as a result that reads the same.
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result.ok() ? *c.result : c.result.error()) << c.name;
    EXPECT_EQ(calls(), c.calls) << c.name;
    // This holds after a failed attach too: nothing is detached then, but the folder made for the
    // mount must still go.
    EXPECT_TRUE(mount_points().empty()) << c.name;
  }
}

TEST_F(InstallMethodsTest, WithoutASandboxAnAppGoesToTheHomeApplicationsWhenApplicationsCannotBeWritten) {
  // Where the folder exists the app could really be installed into it, so the test only runs on
  // machines without one.
  if (fs::exists("/Applications")) GTEST_SKIP() << "this machine has an /Applications folder";
  env.vars.erase("CORVANTIS_SANDBOX");
  env.vars["HOME"] = (sandbox.path() / "user").string();
  // SetUp built the paths from the sandbox variable, so they are built again from HOME. The member
  // apps still names the old folder, which is why the check below spells its path out.
  paths = build_paths(env, "/payload");
  make_image({"Tool.app"});
  ASSERT_TRUE(install("/dl/Tool.dmg", make_artifact("Tool.dmg", "dmg")).ok());
  EXPECT_EQ(read_text(sandbox.path() / "user/Applications/Tool.app/Contents/MacOS/tool"), "new");
  EXPECT_FALSE(fs::exists("/Applications"));
}

// ---- packages, archives, Windows installers

TEST_F(InstallMethodsTest, PackagesAndWindowsInstallersRunWithTheirArgumentsAndRightsAsTheMethodSays) {
  struct Case {
    const char* method;
    std::vector<std::string> args;
    std::optional<std::string> dest;
    std::string result;
    Call first_call;
  };
  const std::string file = "/dl/My App.pkg";
  // The msi rows differ in their arguments: MsiInstallPerUser=1 lets msiexec run directly, while
  // ALLUSERS=1 sends the same command through osascript for administrator rights. The {home} in an
  // argument is replaced by the home path.
  const Case cases[] = {
      {"pkg", {}, std::nullopt, "Package installed",
       {"osascript", "-e", admin_script("installer", {"-pkg", file, "-target", "/"})}},
      {"msi", {"MsiInstallPerUser=1", "{home}/x"}, std::nullopt, "Installed",
       {"msiexec", "/i", file, "/qn", "/norestart", "MsiInstallPerUser=1", paths.home + "/x"}},
      {"msi", {"ALLUSERS=1"}, std::nullopt, "Installed",
       {"osascript", "-e", admin_script("msiexec", {"/i", file, "/qn", "/norestart", "ALLUSERS=1"})}},
      {"none", {}, std::nullopt, "Ready", {}},
  };
  for (const auto& c : cases) {
    fakes.clear_calls();
    Artifact a = make_artifact("My App.pkg", c.method);
    a.args = c.args;
    a.dest = c.dest;
    auto r = install(file, a);
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.error();
    EXPECT_EQ(*r, c.result) << c.method;
    const auto calls = fakes.calls();
    if (c.first_call.empty()) {
      EXPECT_TRUE(calls.empty()) << c.method;
    } else {
      ASSERT_FALSE(calls.empty()) << c.method;
      EXPECT_EQ(calls[0], c.first_call) << c.method;
    }
  }
  EXPECT_TRUE(noted().empty());
}

TEST_F(InstallMethodsTest, SetupProgramsRunDirectlyNsisWithItsSilentSwitchAndDestinationLast) {
  fakes.add("setup.exe", "[ \"$1\" = fail ] && { echo 'error 1603' >&2; exit 3; }; exit 0");
  const std::string setup = (fakes.dir() / "setup.exe").string();
  Artifact nsis = make_artifact("setup.exe", "nsis");
  nsis.args = {"--lang={os}"};
  nsis.dest = "{home}/Tools";
  ASSERT_TRUE(install(setup, nsis).ok());
  // NSIS reads everything after /D= as the destination, spaces included, so that argument has to
  // be the last one and goes without quotes.
  EXPECT_EQ(fakes.calls().back(), (Call{"setup.exe", "/S", "--lang=macos", "/D=" + paths.home + "/Tools"}));
  Artifact exe = make_artifact("setup.exe", "exe");
  // The script fails only when its first argument is "fail", so this also shows that the exe
  // method puts no switch of its own in front.
  exe.args = {"fail"};
  auto r = install(setup, exe);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Setup exited with code 3: error 1603");
}

TEST_F(InstallMethodsTest, UnknownMethodsAreRefusedByExactName) {
  auto r = install("/dl/x.dmg", make_artifact("x.dmg", "DMG"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unknown install method 'DMG'");
  EXPECT_TRUE(fakes.calls().empty());
}

TEST_F(InstallMethodsTest, ArchivesUnpackIntoTheirFolderWhichIsMadeFirst) {
  Artifact zip = make_artifact("w.zip", "zip");
  zip.dest = "{home}/Tools/w";
  auto r = install("/dl/w.zip", zip);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Unpacked");
  EXPECT_TRUE(fs::is_directory(paths.home + "/Tools/w"));
  EXPECT_EQ(fakes.calls(), (Calls{{"tar", "-xf", "/dl/w.zip", "-C", paths.home + "/Tools/w"}}));
  EXPECT_EQ(noted(), (std::vector<std::string>{"unpacked to " + paths.home + "/Tools/w"}));

  // A plain file stands where a parent folder is needed, so making file/sub fails with "Not a
  // directory". The folder is made before the archive is opened, hence tar must not have run.
  write_text(paths.home + "/file", "");
  fakes.clear_calls();
  Artifact tar = make_artifact("w.tar", "tar");
  tar.dest = "{home}/file/sub";
  r = install("/dl/w.tar", tar);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "mkdir " + paths.home + "/file/sub: Not a directory (os error 20)");
  EXPECT_TRUE(fakes.calls().empty());

  // Replaces the silent tar of SetUp with one that fails, to see its exit code and error output in
  // the method's message.
  fakes.add("tar", "echo 'tar: This does not look like a tar archive' >&2; exit 2");
  r = install("/dl/w.tar", make_artifact("w.tar", "tar"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "tar exited with code 2: tar: This does not look like a tar archive");
}

TEST_F(InstallMethodsTest, DebianPackagesGoToTheHelperAsOneAptOperationOfAbsoluteDebPaths) {
  auto r = install("/dl/a b.deb", make_artifact("a b.deb", "deb"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Package installed");
  EXPECT_EQ(task_json(), R"({"ops":[{"op":"apt","debs":["/dl/a b.deb"]}]})");
  // Refused in turn: a relative path, another ending, a name that looks like an option and has no
  // .deb ending, and a name that is nothing but the ending.
  for (const char* bad : {"a.deb", "/dl/a.txt", "/dl/--reinstall", "/.deb"}) {
    auto refused = install(bad, make_artifact("a.deb", "deb"));
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), std::string("not a Debian package file: ") + bad);
  }
}

// ---- model files and app images

TEST_F(InstallMethodsTest, AModelFileOfTheInstallersOwnIsMovedItsSidecarRemovedAndItsOwnerSet) {
  write_text(sandbox.path() / "dl/m.bin", "weights");
  write_text(sandbox.path() / "dl/m.bin.ok", "sum");
  Artifact a = make_artifact("sub/m.bin", "store");
  a.owner = "alice:staff";
  auto r = install((sandbox.path() / "dl/m.bin").string(), a, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Ready");
  // The folder part of the artifact's file name is kept below the models folder, so sub/m.bin
  // lands in models/sub.
  const std::string target = paths.models + "/sub/m.bin";
  EXPECT_EQ(read_text(target), "weights");
  EXPECT_FALSE(fs::exists(sandbox.path() / "dl/m.bin"));
  EXPECT_FALSE(fs::exists(sandbox.path() / "dl/m.bin.ok"));
  EXPECT_EQ(fakes.calls(), (Calls{{"chown", "--", "alice:staff", target}}));
  EXPECT_EQ(noted(), (std::vector<std::string>{"sub/m.bin placed in " + paths.models}));
}

TEST_F(InstallMethodsTest, AModelFileFromThePayloadIsCopiedCountingItsBytesAndAnEqualOneIsLeftAlone) {
  write_text(sandbox.path() / "payload/m.bin", "weights");
  Artifact a = make_artifact("m.bin", "store");
  a.dest = "{home}/Models";
  a.owner = "-R";  // not an owner: chown is not run with it
  ASSERT_TRUE(install((sandbox.path() / "payload/m.bin").string(), a).ok());
  EXPECT_EQ(read_text(paths.home + "/Models/m.bin"), "weights");
  EXPECT_TRUE(fs::exists(sandbox.path() / "payload/m.bin"));
  // "weights" has 7 bytes, and each copied byte is counted once.
  EXPECT_EQ(job->counters->verified.load(), 7u);
  EXPECT_TRUE(fakes.calls().empty());
  EXPECT_EQ(noted().front(), "ignoring owner '-R': not a user or group name");

  write_text(paths.home + "/Models/m.bin", "WEIGHTS");  // same length: taken as placed
  a.owner = "1000";
  ASSERT_TRUE(install((sandbox.path() / "payload/m.bin").string(), a).ok());
  // Both texts have 7 bytes and only the lengths are compared, so the file stays as it was and the
  // new job counts 0 bytes. The owner is still set, although nothing was copied.
  EXPECT_EQ(read_text(paths.home + "/Models/m.bin"), "WEIGHTS");
  EXPECT_EQ(job->counters->verified.load(), 0u);
  EXPECT_EQ(fakes.calls(), (Calls{{"chown", "--", "1000", paths.home + "/Models/m.bin"}}));
}

TEST_F(InstallMethodsTest, AModelFileForASystemOwnedFolderIsPlacedByTheHelper) {
  write_text(sandbox.path() / "dl/m.bin", "weights");
  const std::string locked = (sandbox.path() / "opt").string();
  env.ops = std::make_unique<LockedFolderOps>(locked);
  Artifact a = make_artifact("m.bin", "store");
  a.dest = locked + "/models";
  auto r = install((sandbox.path() / "dl/m.bin").string(), a, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Ready");
  EXPECT_EQ(task_json(), R"({"ops":[{"op":"place","src":")" + (sandbox.path() / "dl/m.bin").string() +
                             R"(","dest":")" + locked + R"(/models/m.bin","owner":null,"movable":true}]})");
  EXPECT_EQ(noted(), (std::vector<std::string>{locked + "/models is system-owned — placing with administrator rights",
                                               "m.bin placed in " + locked + "/models"}));
}

// The failure's code decides, not its text: a refusal by the system (EACCES, EPERM) goes to the
// helper; any other failure, even one whose text speaks of permission, is the method's failure.
TEST_F(InstallMethodsTest, OnlyARefusalOfAccessSendsAModelFileToTheHelper) {
  const std::string locked = (sandbox.path() / "opt").string();
  struct Case {
    const char* name;
    base::Err refusal;
    bool helper;
  };
  const Case cases[] = {
      {"access refused", base::errno_err(EACCES), true},
      {"operation not permitted", base::errno_err(EPERM), true},
      {"disk full", base::errno_err(ENOSPC), false},
      {"permission only in the text", base::err(base::ErrCode::io, "Permission denied (os error 13)"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fakes.root() / "task.json");
    // Written anew for each case, since an install with own_copy set is allowed to take the file
    // away.
    write_text(sandbox.path() / "dl/m.bin", "weights");
    env.ops = std::make_unique<LockedFolderOps>(locked, c.refusal);
    Artifact a = make_artifact("m.bin", "store");
    a.dest = locked + "/models";
    // The sink collects the notes of all installs in this test, so those from before this case are
    // counted here and cut off below.
    const std::size_t before = noted().size();
    auto r = install((sandbox.path() / "dl/m.bin").string(), a, true);
    std::vector<std::string> notes = noted();
    notes.erase(notes.begin(), notes.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(fs::exists(fakes.root() / "task.json"), c.helper);
    if (c.helper) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(notes, (std::vector<std::string>{locked + "/models is system-owned — placing with administrator rights",
                                                 "m.bin placed in " + locked + "/models"}));
    } else {
      ASSERT_FALSE(r.ok());
      // The step that failed and its folder go in front of the system's message. Making the folder
      // is the first change at the target, so that is where the refusal shows.
      EXPECT_EQ(r.error(), "mkdir " + locked + "/models: " + c.refusal.message);
      EXPECT_TRUE(notes.empty());
    }
  }
}

TEST_F(InstallMethodsTest, AnAppImageIsCopiedIntoTheHomeApplicationsAndMadeExecutable) {
  write_text(sandbox.path() / "dl/Tool.AppImage", "elf");
  auto r = install((sandbox.path() / "dl/Tool.AppImage").string(), make_artifact("Tool.AppImage", "appimage"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Installed");
  EXPECT_EQ(read_text(apps + "/Tool.AppImage"), "elf");
  EXPECT_EQ(fakes.calls(), (Calls{{"chmod", "755", apps + "/Tool.AppImage"}}));
  EXPECT_EQ(noted(), (std::vector<std::string>{"placed in " + apps}));
}

// ---- copies and predicates

class FullDiskOps : public base::ForwardingFileOps {
 public:
  FullDiskOps() : ForwardingFileOps(base::posix_file_ops()) {}
  // Both ways of opening a file for writing are wrapped, so the disk counts as full whichever one
  // the copy uses. A failure to open is passed on unchanged.
  base::Result<std::unique_ptr<base::WritableFile>> open_writable(const fs::path& p, base::WriteMode how, unsigned mode) override {
    auto f = target_.open_writable(p, how, mode);
    if (!f) return f;
    return std::unique_ptr<base::WritableFile>(new Full(std::move(*f)));
  }
  base::Result<std::unique_ptr<base::WritableFile>> create_exclusive(const fs::path& p, unsigned mode) override {
    auto f = target_.create_exclusive(p, mode);
    if (!f) return f;
    return std::unique_ptr<base::WritableFile>(new Full(std::move(*f)));
  }

 private:
  struct Full : base::ForwardingWritableFile {
    using ForwardingWritableFile::ForwardingWritableFile;
    // Writes at most 2 bytes and then reports a full disk, so "0123456789" leaves a part file
    // holding "01". The removal can thus be tested on a file that really has content.
    base::Status append(std::string_view b) override {
      (void)file_->append(b.substr(0, 2));
      return base::errno_err(ENOSPC);
    }
  };
};

// A copy that fails (a full disk) gives its space back: its .part goes, the old file stays.
TEST(CopyPayloadFile, CopiesThroughAPartFileAndRemovesItOnAFailure) {
  testsupport::TempDir dir("qb-copy");
  // The folders a and b do not exist yet, so the first copy must create them. It also covers an
  // empty source, which still has to give a finished, empty file.
  const std::string src = (dir.path() / "src").string(), dest = (dir.path() / "a/b/dest").string();
  ByteCounters counters;
  write_text(src, "");
  ASSERT_TRUE(copy_payload_file(base::posix_file_ops(), src, dest, counters).ok());
  EXPECT_EQ(read_text(dest), "");
  EXPECT_FALSE(fs::exists(dest + ".part"));

  auto missing = copy_payload_file(base::posix_file_ops(), src + "x", dest, counters);
  EXPECT_EQ(missing.error(), "open " + src + "x: No such file or directory (os error 2)");

  write_text(src, "0123456789");
  FullDiskOps full;
  // The target still holds the empty file from the first copy, so any new content in it would show
  // that it was written to directly.
  auto failed = copy_payload_file(full, src, dest, counters);
  EXPECT_EQ(failed.error(), "write " + dest + ".part: No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(dest + ".part"));
  EXPECT_EQ(read_text(dest), "");  // the old file stays until a copy is complete
}

TEST(Predicates, PerUserMsiArgumentsAndOwners) {
  // The name is matched without regard to case, but the argument has to match as a whole: a value
  // of 10 or a leading space does not count.
  EXPECT_TRUE(is_per_user_msi({"/i", "msiinstallperuser=1"}));
  EXPECT_FALSE(is_per_user_msi({"MSIINSTALLPERUSER=10", " MSIINSTALLPERUSER=1"}));
  // An owner is a name or number, optionally followed by one colon and a group, with neither side
  // empty. It cannot begin with a dash, and a dollar sign is accepted at the end of host$ but not
  // at the start of $x.
  for (const char* ok : {"alice", "alice:staff", "1000:1000", "_www", "svc-1.x", "host$"}) EXPECT_TRUE(is_valid_owner(ok)) << ok;
  for (const char* bad : {"", "-R", "--reference=/etc/shadow", "a b", "a:b:c", "a:", ":b", "a;b", "$x"}) {
    EXPECT_FALSE(is_valid_owner(bad)) << bad;
  }
}

}  // namespace
}  // namespace installer
