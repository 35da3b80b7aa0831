/*
 * Checks how an artifact is resolved to the place it will be read from: a file already installed,
 * one carried in the payload, a finished download in the cache, or a list of remote URLs. The
 * fixture builds a sandbox in a temporary folder for each test and derives the paths from it, so
 * the code under test meets real files but a fake environment. Tests put files down first and then
 * ask, because the answer follows what is on disk. The last test carries this over to choosing
 * among the artifacts of a component.
 */
#include "installer/src/paths/artifact_source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text/strings.h"
#include "installer/tests/support/records.h"
#include "platform/env/fake_env.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using Kind = ArtifactSource::Kind;
using installertest::artifact;

class ArtifactSources : public ::testing::Test {
 protected:
  void SetUp() override {
    env.vars = {{"CORVANTIS_SANDBOX", root.path().string()}};
    // The sandbox variable has to be set before this call: the paths are computed here and stored,
    // so a later change to env.vars does not move them.
    paths = build_paths(env, payload_dir.string());
    fs::create_directories(payload_dir);
    payload = PayloadLocations{PayloadLocations::Folder{payload_dir.string()}};
    manifest.remote.base = "https://feed.example/q";
    // The channel is both the cache subfolder and a segment of the feed URL, so cache() must write
    // under the same name.
    manifest.platform.channel = "M1+";
  }
  // A finished download in the cache, with its sidecar.
  void cache(const std::string& file, const std::string& content, const std::string& sha) {
    const fs::path p = fs::path(paths.cache) / "M1+" / file;
    testsupport::write_text(p, content);
    // The sidecar holds the hash that the manifest's one is compared with. The tests use
    // sixty-four letters a, which is not the digest of the content, so a cache hit cannot depend
    // on hashing the file again.
    testsupport::write_text(p.string() + ".ok", sha);
  }

  // Must stay above payload_dir, whose initializer calls root.path(); members are initialized in
  // declaration order.
  testsupport::TempDir root{"qb-sources"};
  fs::path payload_dir = root.path() / "payload";
  platform::FakeEnv env;
  Paths paths;
  PayloadLocations payload;
  Manifest manifest;
  const std::string sha = std::string(64, 'a');
};

TEST_F(ArtifactSources, TheFirstRuleThatAppliesDecides) {
  // Six bytes, at the place {home}/m expands to: a declared size of 6 matches, 7 does not, and no
  // declared size accepts the file as it is.
  testsupport::write_text(root.path() / "home/m/model.bin", "123456");
  testsupport::write_text(payload_dir / "App.dmg", "carried");
  // The same name is also in the payload, and this copy has a matching hash, so the carried case
  // proves precedence and not just a hit.
  cache("App.dmg", "downloaded", sha);
  cache("Cached.pkg", "12345", sha);

  Artifact store = artifact("model.bin", "store");
  store.dest = "{home}/m";
  Artifact store_sized = store;
  store_sized.size = 6;
  Artifact store_wrong_size = store;
  store_wrong_size.size = 7;
  Artifact carried = artifact("App.dmg");
  carried.sha256 = sha;
  Artifact cached = artifact("Cached.pkg", "pkg");
  cached.sha256 = base::ascii_upper(sha);
  cached.size = 5;
  Artifact cached_wrong_size = cached;
  cached_wrong_size.size = 4;

  struct Case {
    const char* name;
    Artifact a;
    Kind kind;
    std::string path;
  } cases[] = {
      {"store at its destination, any length", store, Kind::installed, (root.path() / "home/m/model.bin").string()},
      {"store of the right size", store_sized, Kind::installed, (root.path() / "home/m/model.bin").string()},
      {"store of another size", store_wrong_size, Kind::remote, ""},
      {"carried wins over a finished download", carried, Kind::bundled, ""},
      {"verified download, hash in upper case", cached, Kind::cached, paths.cache + "/M1+/Cached.pkg"},
      {"download of another size", cached_wrong_size, Kind::remote, ""},
  };
  for (const auto& c : cases) {
    const ArtifactSource s = artifact_state(env, payload, manifest, c.a, paths);
    EXPECT_EQ(s.kind, c.kind) << c.name;
    // The path is filled for installed and cached sources; the bundled and remote cases expect it
    // empty.
    EXPECT_EQ(s.path, c.path) << c.name;
  }
}

TEST_F(ArtifactSources, RemoteCandidatesAreTheUrlOrTheFeedThenTheMirrors) {
  Artifact spaced = artifact("my model.bin");
  // Empty mirrors are dropped: of these three entries one survives, placed after the feed URL.
  spaced.mirrors = {"", "https://mirror.example/a", ""};
  // The whole name becomes one URL segment, so its slash is escaped as well as its space:
  // sub%2Fx%20y.bin.
  Artifact slashed = artifact("sub/x y.bin");
  Artifact with_url = artifact("App.dmg");
  // An artifact's own URL replaces the feed URL instead of being added to it, while the mirrors
  // still follow.
  with_url.url = "https://elsewhere.example/App.dmg";
  with_url.mirrors = {"https://m2.example/App.dmg"};
  Artifact empty_url = artifact("App.dmg");
  empty_url.url = "";
  Artifact unsafe = artifact("../../etc/passwd");
  testsupport::write_text(root.path() / "etc/passwd", "x");  // a folder lookup would find this

  EXPECT_EQ(artifact_state(env, payload, manifest, spaced, paths).urls,
            (std::vector<std::string>{"https://feed.example/q/M1+/my%20model.bin", "https://mirror.example/a"}));
  EXPECT_EQ(artifact_state(env, payload, manifest, slashed, paths).urls,
            std::vector<std::string>{"https://feed.example/q/M1+/sub%2Fx%20y.bin"});
  EXPECT_EQ(artifact_state(env, payload, manifest, with_url, paths).urls,
            (std::vector<std::string>{"https://elsewhere.example/App.dmg", "https://m2.example/App.dmg"}));
  EXPECT_EQ(artifact_state(env, payload, manifest, empty_url, paths).urls,
            std::vector<std::string>{"https://feed.example/q/M1+/App.dmg"});
  const ArtifactSource s = artifact_state(env, payload, manifest, unsafe, paths);
  EXPECT_EQ(s.kind, Kind::remote);
  EXPECT_EQ(s.urls, std::vector<std::string>{"https://feed.example/q/M1+/..%2F..%2Fetc%2Fpasswd"});

  // The variable replaces the manifest's base at the time of the call; channel and file name are
  // appended as before.
  env.vars["CORVANTIS_INSTALLERS_URL"] = "http://127.0.0.1:8123/feed";
  EXPECT_EQ(artifact_state(env, payload, manifest, empty_url, paths).urls,
            std::vector<std::string>{"http://127.0.0.1:8123/feed/M1+/App.dmg"});
}

TEST_F(ArtifactSources, PickFirstTakesTheFirstArtifactThatNeedNotBeDownloaded) {
  cache("second.bin", "22", sha);
  Artifact first = artifact("first.bin");
  Artifact second = artifact("second.bin");
  second.sha256 = sha;
  Component c;
  c.pick = "first";
  c.artifacts = {first, second};
  EXPECT_EQ(pick_artifacts(env, payload, manifest, c, paths), std::vector<Artifact>{second});
  // Neither file is on disk now, so the choice falls back to the first one listed, which will be
  // downloaded.
  c.artifacts = {first, artifact("third.bin")};
  EXPECT_EQ(pick_artifacts(env, payload, manifest, c, paths), std::vector<Artifact>{first});
  c.artifacts = {};
  EXPECT_TRUE(pick_artifacts(env, payload, manifest, c, paths).empty());
  // With this value nothing is filtered: both come back in manifest order, although the second is
  // already cached.
  c.pick = "all";
  c.artifacts = {first, second};
  EXPECT_EQ(pick_artifacts(env, payload, manifest, c, paths), (std::vector<Artifact>{first, second}));
}

}  // namespace
}  // namespace installer
