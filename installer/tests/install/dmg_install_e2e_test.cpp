// The disk-image method with the stand-in tools of this system: the app bundle that the build lays
// out goes into a stand-in image, the installer installs it from there into the sandbox's
// Applications folder, and the installed copy starts and answers its Runtime API.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/proc/process.h"
#include "installer/src/install/install_methods.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "installer/tests/support/local_env.h"
#include "installer/tests/support/recording_sink.h"
#include "platform/tools/stand_ins.h"
#include "tests/support/app_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

// The stand-in tools on PATH, as the installer's own executable puts them there.
class StandInPath {
 public:
  // The old value is copied into old_ before setenv runs, since the pointer from getenv may not
  // outlive a change of the environment. PATH is changed even when the folder could not be
  // prepared, so a test must check ok() before it runs a tool.
  explicit StandInPath(const fs::path& dir) {
    const char* path = std::getenv("PATH");
    old_ = path ? path : "";
    ok_ = platform::tools::prepare_stand_in_dir(dir, QB_STAND_INS_EXE).ok();
    ::setenv("PATH", platform::tools::path_with_stand_ins(old_, dir.string()).c_str(), 1);
  }
  ~StandInPath() { ::setenv("PATH", old_.c_str(), 1); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

TEST(DiskImageInstall, TheBuiltAppInstalledFromAStandInImageStartsAndAnswers) {
  testsupport::TempDir root("qb-dmg-e2e");
  StandInPath tools(root.path() / "tools");
  ASSERT_TRUE(tools.ok());

  const std::string bundle = "Quellbrook M1-M4.app";
  fs::create_directories(root.path() / "image-src" / bundle);
  // fs::copy puts the contents of a folder into a destination that exists, so the bundle gets its
  // name from the folder made above, whatever QB_BUNDLE_DIR is called. Links inside the bundle
  // stay links instead of becoming copies of their targets.
  fs::copy(QB_BUNDLE_DIR, root.path() / "image-src" / bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string image = (root.path() / "Quellbrook.dmg").string();
  auto made = base::run_and_wait({"hdiutil", "create", "-srcfolder", (root.path() / "image-src").string(), image});
  ASSERT_TRUE(made.ok() && made->status == 0) << (made.ok() ? made->err : made.error());

  installertest::LocalEnv env;
  // The installed app is looked for below this folder, in home/Applications. The temporary folder
  // belongs to this test alone, so the later check that it is empty tells what the install left
  // there.
  env.vars["CORVANTIS_SANDBOX"] = (root.path() / "sandbox").string();
  env.vars["TMPDIR"] = (root.path() / "tmp").string();
  fs::create_directories(root.path() / "tmp");
  // Nothing in this test advances the fake clock. That works because no earlier copy of the app is
  // installed, so no pause after a quit request comes up.
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 2, .clock = env.fake_clock}};
  auto sink = std::make_shared<installertest::RecordingSink>();
  auto engine = build_engine_context({runtime, env}, load_embedded_manifest(),
                                     PayloadLocations{PayloadLocations::Folder{"/payload"}}, sink, false);
  ASSERT_TRUE(engine.ok()) << engine.error();
  const InstallCtx ctx{build_paths(env, "/payload"), **engine, "quellbrook-z1u4", false, false,
                       CommandHost{runtime, env}};
  Artifact a;
  a.file = "Quellbrook.dmg";
  a.method = "dmg";
  const FetchJob job("quellbrook-z1u4", a, ArtifactSource{}, false, 0);
  auto installed = runtime.block_on(install_artifact(image, job, ctx, job.counters, false));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(*installed, "Installed");

  const fs::path home = root.path() / "sandbox" / "home";
  const fs::path app = home / "Applications" / bundle;
  EXPECT_EQ(sink->log_texts("quellbrook-z1u4"), (std::vector<std::string>{"installed to " + app.string()}));
  EXPECT_TRUE(fs::exists(app / "Contents" / "Resources" / "web" / "index.html"));
  EXPECT_TRUE(fs::is_empty(root.path() / "tmp"));  // detached, its mount point gone

  // The port is chosen before the start and handed over in the environment. The request waits for
  // the line about listening, as a connection made earlier could be refused.
  const std::uint16_t port = testsupport::free_port();
  testsupport::AppProcess running(app / "Contents" / "MacOS" / "quellbrook-z1u4",
                                  {{"HOME", home.string()}, {"QB_MAC_RUNTIME_PORT", std::to_string(port)}});
  ASSERT_TRUE(running.wait_for_output("Runtime API listening on 127.0.0.1:" + std::to_string(port))) << running.output();
  auto health = testsupport::http_exchange(
      "127.0.0.1", port, testsupport::build_request("GET", "/health", "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);  // running, its engine page not connected yet
  // The body must name the app as the server, so a 503 from some other program on that port does
  // not pass.
  EXPECT_NE(health->body.find(R"("server":"app")"), std::string::npos) << health->body;
}

}  // namespace
}  // namespace installer
