/*
 * Pins three layers of JSON handling: the text form of a value, the merge of two values in memory,
 * and the merge of a patch into a file on disk. The first two run over tables of literal values.
 * The file tests share a fixture with a fresh temporary folder; each prepares what lies at the
 * path, merges through the real POSIX file operations, then compares the bytes, the mode bits or
 * the exact error text.
 */
#include "installer/src/keys/json_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PrettyJson, TwoBlanksPerLevelMembersInOrderNoLineEndAtTheEnd) {
  struct Case {
    // A braced list of pairs whose first items are strings becomes an object. nlohmann's default
    // object keeps its keys sorted, so members given as b, a, c are expected back as a, b, c.
    json value;
    const char* text;
  } cases[] = {
      {json::object(), "{}"},
      {json::array(), "[]"},
      {json{{"b", 1}, {"a", json::array()}, {"c", json::object()}}, "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {}\n}"},
      {json{{"env", {{"X", "1"}}}, {"l", {1, "two"}}}, "{\n  \"env\": {\n    \"X\": \"1\"\n  },\n  \"l\": [\n    1,\n    \"two\"\n  ]\n}"},
      {json{{"s", "é\"\\\n/"}}, "{\n  \"s\": \"é\\\"\\\\\\n/\"\n}"},
      {json{{"n", nullptr}, {"t", true}, {"f", 1.5}}, "{\n  \"f\": 1.5,\n  \"n\": null,\n  \"t\": true\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_json(c.value), c.text) << c.text;
  // The byte 0xFF cannot occur in UTF-8; U+FFFD, three bytes long, takes its place.
  EXPECT_EQ(pretty_json(json("\xff")), "\"\xEF\xBF\xBD\"") << "broken UTF-8 is replaced, not thrown";
}

TEST(MergeJson, ObjectsMergeAtEveryDepthEverythingElseReplaces) {
  struct Case {
    // Arrays are replaced whole, so [1, 2] patched with [3] gives [3]. A null in the patch is
    // stored as a value; it does not delete the member as it would in a JSON Merge Patch.
    json target, patch, result;
  } cases[] = {
      {json{{"env", {{"B", "b"}}}}, json{{"env", {{"A", "a"}}}}, json{{"env", {{"A", "a"}, {"B", "b"}}}}},
      {json{{"l", {1, 2}}}, json{{"l", {3}}}, json{{"l", {3}}}},
      {json{{"k", {{"x", 1}}}}, json{{"k", "text"}}, json{{"k", "text"}}},
      {json{{"k", 1}}, json{{"k", nullptr}}, json{{"k", nullptr}}},
      {json{{"k", 1}}, json{{"new", {{"deep", true}}}}, json{{"k", 1}, {"new", {{"deep", true}}}}},
      {json::array({1}), json{{"a", 1}}, json{{"a", 1}}},
      {json{{"a", 1}}, json::array({1}), json::array({1})},
  };
  for (auto& c : cases) {
    // The merge changes its target in place, so a copy is merged and the failure text can still
    // show the value before it.
    json target = c.target;
    merge_json(target, c.patch);
    EXPECT_EQ(target, c.result) << c.target.dump() << " <- " << c.patch.dump();
  }
}

class MergeFileTest : public ::testing::Test {
 protected:
  std::string path(const char* rel = "cfg/sub/settings.json") const { return (tmp_.path() / rel).string(); }
  base::Status merge(const json& patch, MergedFileAccess access = MergedFileAccess::shared, const char* rel = "cfg/sub/settings.json") {
    return merge_json_file(base::posix_file_ops(), path(rel), patch, access);
  }
  testsupport::TempDir tmp_{"qb-merge"};
};

TEST_F(MergeFileTest, AMissingFileBecomesThePatchInItsFoldersWithTheModeItsContentCalls) {
  // The umask is shared by the whole process and can take bits from the modes of new files. Fixing
  // it at 022 makes the modes below exact.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(merge(json{{"env", {{"OPENAI_API_KEY", "sk"}}}}, MergedFileAccess::holds_keys));
  EXPECT_EQ(*base::read_file(path()), "{\n  \"env\": {\n    \"OPENAI_API_KEY\": \"sk\"\n  }\n}");
  // With holds_keys the file and both folders made for it are open to the owner alone; the shared
  // case below gives 0644 and 0755.
  EXPECT_EQ(testsupport::file_mode(path()), 0600u);
  EXPECT_EQ(testsupport::file_mode(tmp_.path() / "cfg"), 0700u);
  EXPECT_EQ(testsupport::file_mode(tmp_.path() / "cfg" / "sub"), 0700u);

  ASSERT_TRUE(merge(json{{"a", 1}}, MergedFileAccess::shared, "pub/x.json"));
  EXPECT_EQ(testsupport::file_mode(path("pub/x.json")), 0644u);
  EXPECT_EQ(testsupport::file_mode(tmp_.path() / "pub"), 0755u);
  ::umask(mask);
}

TEST_F(MergeFileTest, ExistingMembersStayAndTheFileKeepsItsModeAndLosesItsByteOrderMarks) {
  testsupport::write_text(path(), "\xEF\xBB\xBF\xEF\xBB\xBF {\"z\": [1, 2], \"env\": {\"B\": \"b\"}, \"model\": \"x\"}\n");
  ::chmod(path().c_str(), 0640);
  // The access argument is left at shared, yet the 0640 set above must survive: an existing file's
  // own mode wins.
  ASSERT_TRUE(merge(json{{"env", {{"A", "a"}}}, {"z", {3}}}));
  EXPECT_EQ(*base::read_file(path()),
            "{\n  \"env\": {\n    \"A\": \"a\",\n    \"B\": \"b\"\n  },\n  \"model\": \"x\",\n  \"z\": [\n    3\n  ]\n}");
  EXPECT_EQ(testsupport::file_mode(path()), 0640u);
  EXPECT_FALSE(fs::exists(tmp_.path() / "cfg" / "sub" / "settings.tmp"));

  // An empty file, one of blanks and one with just a byte-order mark count as an empty object, not
  // as a parse error.
  for (const char* blank : {"", " \n\t", "\xEF\xBB\xBF"}) {
    testsupport::write_text(path(), blank);
    ASSERT_TRUE(merge(json{{"k", 1}})) << blank;
    EXPECT_EQ(*base::read_file(path()), "{\n  \"k\": 1\n}");
  }
}

TEST_F(MergeFileTest, ALinkedFileIsChangedWhereItLies) {
  testsupport::write_text(tmp_.path() / "dotfiles" / "settings.json", "{\"mine\": true}");
  fs::create_directories(tmp_.path() / "cfg" / "sub");
  // A rename onto the link's own path would put a plain file in its place, so the write has to
  // reach the file the link points to.
  fs::create_symlink(tmp_.path() / "dotfiles" / "settings.json", path());
  ASSERT_TRUE(merge(json{{"k", 1}}));
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(*base::read_file(tmp_.path() / "dotfiles" / "settings.json"), "{\n  \"k\": 1,\n  \"mine\": true\n}");
}

TEST_F(MergeFileTest, AFileWithoutAJsonObjectIsAnErrorAndStaysUntouched) {
  // In the second text the comma is character 8 and the brace character 9, so the error points at
  // the brace that follows the comma.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[1, 2]", "not a JSON object"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"// mine\n{\"a\": 1}", "line 1"},
      {"{\"a\": 1} {}", "trailing"},
      {"\"text\"", "not a JSON object"},
  };
  for (const auto& c : cases) {
    testsupport::write_text(path(), c.text);
    const auto s = merge(json{{"k", 1}});
    ASSERT_FALSE(s) << c.text;
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(s.error().rfind("parse " + path() + ": ", 0), 0u) << s.error();
    EXPECT_NE(s.error().find(c.message), std::string::npos) << s.error() << " / " << c.text;
    EXPECT_EQ(*base::read_file(path()), c.text);
  }
  fs::remove(path());
  fs::create_directories(path());
  const auto s = merge(json{{"k", 1}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "read " + path() + ": Is a directory (os error 21)");

  testsupport::write_text(tmp_.path() / "file", "x");
  // The parent of the settings file is a plain file here, so the error must name the folder step
  // and the parent's path.
  const auto m = merge_json_file(base::posix_file_ops(), (tmp_.path() / "file" / "settings.json").string(), json::object());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "mkdir " + (tmp_.path() / "file").string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace installer
