/*
 * Checks where the installer finds the files it carries: in an overlay appended to its own
 * executable, or else in a folder. installer_with_overlay builds a file from contents, index and
 * trailer, ExeEnv makes locate_payload take that file for the running executable, and
 * find_bundled_payload then looks up single names in what was located. The layout under test ends
 * in 16 bytes, an 8-byte index length and an 8-byte magic, with the index right before them.
 */
#include "installer/src/paths/payload_locations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/env/fake_env.h"
#include "platform/env/forwarding_env.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

// Puts the lowest byte first whatever the host's byte order, as the trailer stores its length: 3
// gives 03 and seven zero bytes, 16777217 gives 01 00 00 01 and four zeros.
std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// The stream is flushed and closed on return, so the next file_size call in installer_with_overlay
// counts these bytes. Without app mode the open would truncate the executable.
void append(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The machine's Env, but the running executable is the one the test names.
struct ExeEnv : platform::ForwardingEnv {
  ExeEnv(platform::Env& target, fs::path exe) : ForwardingEnv(target), exe_(std::move(exe)) {}
  std::optional<fs::path> executable_path() override { return exe_; }
  fs::path exe_;
};

// A copy of the built installer with `files` carried in an overlay (offsets absolute), and the
// trailer made from `index` (the real index when empty), `len` and `magic` as given.
fs::path installer_with_overlay(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files,
                                std::optional<std::string> index = std::nullopt,
                                std::optional<std::uint64_t> len = std::nullopt, std::string magic = "CRVNSPLD") {
  const fs::path exe = dir / "corvantis-platform-installer";
  // Overwriting matters when one test calls this repeatedly with the same directory: the copy
  // starts afresh, where appending to the previous result would leave an older overlay inside.
  fs::copy_file(QB_INSTALLER_BINARY, exe, fs::copy_options::overwrite_existing);
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [name, content] : files) {
    // Taken before the append, the size of the file is the absolute offset at which this content
    // begins.
    const auto offset = fs::file_size(exe);
    append(exe, content);
    entries.push_back({{"name", name}, {"offset", offset}, {"len", content.size()}});
  }
  // With no files the array dumps as [], still a valid index. `len` does not alter the index
  // written, so a test can declare a length that disagrees with it.
  const std::string idx = index.value_or(entries.dump());
  append(exe, idx);
  append(exe, le64(len.value_or(idx.size())));
  append(exe, magic);
  return exe;
}

class PayloadOverlay : public ::testing::Test {
 protected:
  platform::FakeEnv fake;  // the folder candidates must not find anything of this machine
  testsupport::TempDir dir{"qb-overlay"};
};

TEST_F(PayloadOverlay, IsFoundInACopyOfTheInstallerWithFilesAppended) {
  const auto exe = installer_with_overlay(dir.path(), {{"App.dmg", "disk image bytes"}, {"m.bin", "0123456789"}});
  ExeEnv env(platform::system_env(), exe);
  const PayloadLocations where = locate_payload(env, "Quellbrook Setup");
  const auto* overlay = where.overlay();
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->exe, exe.string());
  EXPECT_EQ(payload_text(where), exe.string());
  ASSERT_EQ(overlay->table.size(), 2u);
  const OverlayEntry& m = overlay->table.at("m.bin");
  EXPECT_EQ(m.len, 10u);
  std::ifstream in(exe, std::ios::binary);
  // The entry is read back by hand at its offset, here the binary's size plus the 16 bytes of
  // App.dmg appended before it.
  in.seekg(static_cast<std::streamoff>(m.offset));
  std::string got(10, '\0');
  in.read(got.data(), 10);
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(find_bundled_payload(env, where, "App.dmg"), 16u);
  EXPECT_EQ(find_bundled_payload(env, where, "app.dmg"), std::nullopt);
}

// Without the magic there is no trailer: a plain file. With it, an overlay that cannot be read is
// damage, kept to be told; the folders are searched either way.
TEST_F(PayloadOverlay, ABrokenTrailerMeansNoOverlayAndTheFoldersAreSearched) {
  // `damaged` is the reason expected; it is nullopt only for the wrong magic, since a file without
  // the magic claims no overlay. The missing `len` is reported at column 24, the brace that closes
  // the entry.
  struct Case {
    const char* name;
    std::optional<std::string> index;
    std::optional<std::uint64_t> len;
    std::string magic;
    std::optional<std::string> damaged;
  } cases[] = {
      {"wrong magic", std::nullopt, std::nullopt, "CRVNSPLX", std::nullopt},
      {"length 0", std::nullopt, 0, "CRVNSPLD", "its index length 0 does not fit the file"},
      {"length over 16 MiB", std::nullopt, 16u * 1024 * 1024 + 1, "CRVNSPLD",
       "its index length 16777217 does not fit the file"},
      {"index not an array", std::string("{\"name\":\"a\",\"offset\":0,\"len\":1}"), std::nullopt, "CRVNSPLD",
       "its index: invalid type: map, expected a sequence at line 1 column 1"},
      {"entry without len", std::string("[{\"name\":\"a\",\"offset\":0}]"), std::nullopt, "CRVNSPLD",
       "its index: missing field `len` at line 1 column 24"},
      {"name given twice", std::string("[{\"name\":\"a\",\"name\":\"b\",\"offset\":0,\"len\":1}]"), std::nullopt,
       "CRVNSPLD", "its index: duplicate field `name` at line 1 column 21"},
      {"not JSON", std::string("[{"), std::nullopt, "CRVNSPLD", "its index: EOF while parsing an object at line 1 column 3"},
      {"an entry past the index", std::string("[{\"name\":\"a\",\"offset\":0,\"len\":999999999999}]"), std::nullopt,
       "CRVNSPLD", "a lies outside the file"},
  };
  const fs::path folder = dir.path() / "payload-folder";
  fs::create_directories(folder);
  for (const auto& c : cases) {
    const auto exe = installer_with_overlay(dir.path(), {{"a", "x"}}, c.index, c.len, c.magic);
    ExeEnv env(fake, exe);
    // The variables are set after ExeEnv is made and still seen, because it forwards to `fake`
    // instead of keeping its own.
    fake.vars = {{"CORVANTIS_PAYLOAD_DIR", folder.string()}};
    const PayloadLocations where = locate_payload(env, "Quellbrook Setup");
    ASSERT_NE(where.folder(), nullptr) << c.name;
    EXPECT_EQ(where.folder()->path, fs::canonical(folder).string()) << c.name;
    EXPECT_EQ(where.damaged, c.damaged) << c.name;
  }
  // Too short to hold a trailer at all; a length that reaches past the file's start.
  testsupport::write_text(dir.path() / "tiny", std::string(15, 'x'));
  // The trailer alone takes 8 + 8 bytes, so 15 cannot hold it, and nothing is reported as damaged.
  ExeEnv tiny(fake, dir.path() / "tiny");
  EXPECT_NE(locate_payload(tiny, "Quellbrook Setup").folder(), nullptr);
  EXPECT_EQ(locate_payload(tiny, "Quellbrook Setup").damaged, std::nullopt);
  testsupport::write_text(dir.path() / "short", "[]" + le64(3) + "CRVNSPLD");
  // The file has 18 bytes. Less the trailer's 16, 2 are left for an index that claims 3, so it
  // would start at -1.
  ExeEnv too_long(fake, dir.path() / "short");
  EXPECT_NE(locate_payload(too_long, "Quellbrook Setup").folder(), nullptr);
  EXPECT_EQ(locate_payload(too_long, "Quellbrook Setup").damaged, "its index length 3 does not fit the file");
  testsupport::write_text(dir.path() / "exact", "[]" + le64(2) + "CRVNSPLD");
  // Here the index starts at 0 and fills all that precedes the trailer, the boundary that is still
  // accepted.
  ExeEnv exact(fake, dir.path() / "exact");
  EXPECT_NE(locate_payload(exact, "Quellbrook Setup").overlay(), nullptr);
  EXPECT_EQ(locate_payload(exact, "Quellbrook Setup").damaged, std::nullopt);
  EXPECT_EQ(damaged_installer_text("a lies outside the file"),
            "the installer file is damaged (a lies outside the file); download it again");
}

TEST_F(PayloadOverlay, AnEmptyIndexIsAnOverlayWithNothingInItAndTheLargestIndexIsAccepted) {
  const auto exe = installer_with_overlay(dir.path(), {}, std::string("[]"));
  // This folder exists and holds the installer file itself. Looking up that name below still gives
  // nothing, because a located overlay is not topped up from the folders.
  fake.vars = {{"CORVANTIS_PAYLOAD_DIR", dir.path().string()}};
  ExeEnv env(fake, exe);
  const PayloadLocations where = locate_payload(env, "Quellbrook Setup");
  ASSERT_NE(where.overlay(), nullptr);
  EXPECT_TRUE(where.overlay()->table.empty());
  EXPECT_EQ(find_bundled_payload(env, where, "corvantis-platform-installer"), std::nullopt);

  // Brackets and blanks make exactly 16 MiB, 16777216 bytes, of valid JSON; one byte more is
  // refused in the test above.
  const std::string largest = "[" + std::string(16u * 1024 * 1024 - 2, ' ') + "]";
  ExeEnv big(fake, installer_with_overlay(dir.path(), {}, largest));
  EXPECT_NE(locate_payload(big, "Quellbrook Setup").overlay(), nullptr);
}

TEST(PayloadFolder, CandidatesComeInTheirOrderAndTheFirstThatExistsWins) {
  platform::FakeEnv env;
  env.vars = {{"CORVANTIS_PAYLOAD_DIR", "/env/payload"}, {"APPDIR", "/appdir"}};
  EXPECT_EQ(payload_folder_candidates(env, "/opt/q/bin", "Quellbrook Setup"),
            (std::vector<std::string>{"/env/payload", "/opt/q/bin/payload", "/opt/q/bin/../Resources/payload",
                                      "/opt/q/bin/../lib/Quellbrook Setup/payload",
                                      "/appdir/usr/lib/Quellbrook Setup/payload",
                                      "/usr/lib/Quellbrook Setup/payload"}));
  platform::FakeEnv bare;
  EXPECT_EQ(payload_folder_candidates(bare, "", "Q").front(), "payload");

  // The bundle form: <exe dir>/../Resources/payload, given as its canonical path.
  testsupport::TempDir dir("qb-bundle");
  const fs::path macos = dir.path() / "Q.app/Contents/MacOS";
  fs::create_directories(macos);
  fs::create_directories(dir.path() / "Q.app/Contents/Resources/payload");
  testsupport::write_text(macos / "installer", "not an overlay");
  testsupport::write_text(dir.path() / "Q.app/Contents/Resources/payload/App.dmg", "12345");
  fs::create_directories(dir.path() / "Q.app/Contents/Resources/payload/folder.bin");
  ExeEnv bundled(bare, macos / "installer");
  const PayloadLocations where = locate_payload(bundled, "Q");
  ASSERT_NE(where.folder(), nullptr);
  EXPECT_EQ(where.folder()->path, fs::canonical(dir.path() / "Q.app/Contents/Resources/payload").string());
  EXPECT_EQ(find_bundled_payload(bundled, where, "App.dmg"), 5u);
  // A directory does not count as a payload file. The name in the next check leads back to the
  // existing App.dmg, yet a name with path parts finds nothing.
  EXPECT_EQ(find_bundled_payload(bundled, where, "folder.bin"), std::nullopt);
  EXPECT_EQ(find_bundled_payload(bundled, where, "../payload/App.dmg"), std::nullopt);

  // Nothing exists: the first candidate as written.
  platform::FakeEnv missing;
  missing.vars = {{"CORVANTIS_PAYLOAD_DIR", (dir.path() / "nowhere").string()}};
  ExeEnv none(missing, macos / "installer");
  // The bundle's folder has to go before the search, or it would be found as an existing candidate
  // and the fallback would not be reached.
  fs::remove_all(dir.path() / "Q.app/Contents/Resources/payload");
  EXPECT_EQ(locate_payload(none, "Q").folder()->path, (dir.path() / "nowhere").string());
}

}  // namespace
}  // namespace installer
