/*
 * Runs copies and imports on real files in a temporary folder and checks what lands on disk, the
 * lines reported and the exact error texts. Each test writes its own sources first, then copies
 * and reads the result back. File steps go through a FileOps object handed in, which lets a test
 * make one step fail. The imports turn picked paths into named items below a home folder that also
 * lies in the temporary folder, away from the user's own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs/atomic_file.h"
#include "installer/src/import/agent_import.h"
#include "installer/src/import/copy_tree.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class CopyTreeTest : public ::testing::Test {
 protected:
  fs::path at(const char* rel) const { return tmp_.path() / rel; }
  base::Result<std::uint64_t> copy(const char* from, const char* to) {
    return copy_tree(*files_, at(from).string(), at(to).string());
  }
  // A pointer, so that a test can switch copy() to a failing FileOps. The object put here must
  // outlive the calls that follow.
  base::FileOps* files_ = &base::posix_file_ops();
  testsupport::TempDir tmp_{"qb-copy"};
};

TEST_F(CopyTreeTest, AFileGoesToTheDestinationItselfWithItsMode) {
  testsupport::write_text(at("src/run.sh"), "#!/bin/sh\n");
  ::chmod(at("src/run.sh").c_str(), 0750);
  // The folders new and new/folder do not exist yet, so the copy has to make them. The umask does
  // not affect chmod, so the source's mode is exactly 0750 and must arrive unchanged.
  auto n = copy("src/run.sh", "new/folder/run.sh");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(testsupport::read_text(at("new/folder/run.sh")), "#!/bin/sh\n");
  EXPECT_EQ(testsupport::file_mode(at("new/folder/run.sh")), 0750u);
}

TEST_F(CopyTreeTest, ATreeIsRecreatedCountingRegularFilesOnly) {
  testsupport::write_text(at("src/a.md"), "a");
  testsupport::write_text(at("src/one/b.md"), "b");
  testsupport::write_text(at("src/one/two/c.md"), "c");
  fs::create_directories(at("src/empty"));
  // Links are skipped, to files and folders alike. Following one-link would copy b.md and c.md a
  // second time and raise the count above 3.
  fs::create_symlink(at("src/a.md"), at("src/link.md"));
  fs::create_directory_symlink(at("src/one"), at("src/one-link"));
  auto n = copy("src", "dst");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(testsupport::read_text(at("dst/one/two/c.md")), "c");
  EXPECT_TRUE(fs::is_directory(at("dst/empty")));
  // symlink_status looks at the name itself; exists on the path alone would follow a link and miss
  // a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("dst/link.md"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("dst/one-link"))));

  // Onto an existing tree: files of the same name are replaced, others stay.
  testsupport::write_text(at("dst/mine.txt"), "kept");
  testsupport::write_text(at("src/a.md"), "a2");
  n = copy("src", "dst");
  ASSERT_TRUE(n);
  EXPECT_EQ(testsupport::read_text(at("dst/a.md")), "a2");
  EXPECT_EQ(testsupport::read_text(at("dst/mine.txt")), "kept");

  fs::create_directories(at("bare"));
  // A tree without files counts 0, yet its folder is still made, so 0 is no sign of failure.
  n = copy("bare", "bare-copy");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(fs::is_directory(at("bare-copy")));
}

TEST_F(CopyTreeTest, FailuresNameTheirStep) {
  auto n = copy("missing", "dst");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "walk: " + at("missing").string() + ": No such file or directory (os error 2)");

  testsupport::write_text(at("src/x/f"), "f");
  testsupport::write_text(at("blocker"), "a file where a folder must go");
  // A tree's mkdir error names the destination folder, whereas the single file below reports mkdir
  // without a path. Both fail because blocker is a file and cannot hold anything.
  n = copy("src", "blocker/dst");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "mkdir " + at("blocker/dst").string() + ": Not a directory (os error 20)");

  n = copy("src/x/f", "blocker/f");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "mkdir: Not a directory (os error 20)");

  // The file steps are the ones given: a refused write fails the copy with the step's text.
  struct RefusingWrites : base::ForwardingFileOps {
    // The other steps still reach the real file system, so folders are made and only opening a
    // file for writing fails.
    RefusingWrites() : ForwardingFileOps(base::posix_file_ops()) {}
    base::Result<std::unique_ptr<base::WritableFile>> open_writable(const fs::path&, base::WriteMode, unsigned) override {
      return base::errno_err(EACCES);
    }
  } refusing;
  files_ = &refusing;
  n = copy("src", "dst");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "copy " + at("src/x/f").string() + ": Permission denied (os error 13)");
  n = copy("src/x/f", "dst/f");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "copy file: Permission denied (os error 13)");
}

// A link standing where a copied file goes is not written through (it could point anywhere).
TEST_F(CopyTreeTest, ALinkAtTheDestinationIsNotWrittenThrough) {
  testsupport::write_text(at("src/f"), "new");
  testsupport::write_text(at("elsewhere"), "mine");
  fs::create_directories(at("dst"));
  fs::create_symlink(at("elsewhere"), at("dst/f"));
  auto n = copy("src", "dst");
  ASSERT_FALSE(n);
  // Error 40 is ELOOP on Linux, which open gives for a link under O_NOFOLLOW.
  EXPECT_EQ(n.error(), "copy " + at("src/f").string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(testsupport::read_text(at("elsewhere")), "mine");
}

// Copying a folder into itself would never end, and a file onto itself would empty it.
TEST_F(CopyTreeTest, ADestinationInsideTheSourceIsRefusedBeforeAnythingIsCopied) {
  testsupport::write_text(at("src/f"), "f");
  // The dots must be resolved to see that src/./ is the source and src/../src/deep/er lies in it.
  // The error still quotes the destination as it was given.
  for (const char* dest : {"src/inner", "src", "src/./", "src/../src/deep/er"}) {
    auto n = copy("src", dest);
    ASSERT_FALSE(n) << dest;
    EXPECT_EQ(n.error(), "copy " + at("src").string() + ": the destination " + at(dest).string() + " lies inside the source");
  }
  auto f = copy("src/f", "src/f");
  ASSERT_FALSE(f);
  EXPECT_EQ(testsupport::read_text(at("src/f")), "f");
  // One entry, the file f, shows that no inner folder was made before the refusal.
  EXPECT_EQ(std::distance(fs::directory_iterator(at("src")), fs::directory_iterator()), 1);
  // A sibling whose name starts like the source is fine.
  EXPECT_TRUE(copy("src", "src-copy"));
}

// Trailing slashes are ignored. A path without a usable last part takes the fallback: "." and ".."
// would name an existing folder instead of an item, and the byte \xff is not valid UTF-8.
TEST(ImportItemName, LastComponentOrTheFallback) {
  struct Case {
    const char* source;
    const char* name;
  } cases[] = {
      {"/home/u/my-skill", "my-skill"}, {"/home/u/my-skill/", "my-skill"}, {"/home/u/my-skill///", "my-skill"},
      {"rel/Notes.MD", "Notes.MD"},     {"/", "fallback"},                  {"", "fallback"},
      {"/home/u/..", "fallback"},       {"/home/u/.", "fallback"},          {"/home/u/\xff", "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_item_name(c.source, "fallback"), c.name) << c.source;
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both paths are needed: opencode's folder is reached through home, at .config/opencode/agent,
    // and the others through claude.
    paths_.home = (tmp_.path() / "home").string();
    paths_.claude = (tmp_.path() / "home" / ".claude").string();
  }
  fs::path at(const std::string& rel) const { return tmp_.path() / rel; }
  testsupport::TempDir tmp_{"qb-import"};
  Paths paths_;
  base::FileOps& files_ = base::posix_file_ops();
};

TEST_F(ImportTest, SkillsLandInTheSkillsFolderOneLinePerItem) {
  // Each file holds its own relative path, so reading it back also shows that it landed in the
  // right place.
  for (const char* f : {"a.md", "b.md", "c/d.md"}) testsupport::write_text(at(std::string("picked/my-skill/") + f), f);
  testsupport::write_text(at("picked/other/x"), "x");
  auto lines = import_skills(files_, paths_, {at("picked/my-skill").string() + "/", at("picked/other").string()});
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (Lines{"my-skill (3 file(s))", "other (1 file(s))"}));
  EXPECT_EQ(testsupport::read_text(at("home/.claude/skills/my-skill/c/d.md")), "c/d.md");

  lines = import_skills(files_, paths_, {});
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, Lines{});

  // The second item fails: the command fails with its text, the first stays copied.
  fs::remove_all(at("home/.claude/skills"));
  // Nothing is rolled back, and the first item's line is lost because the error takes the place of
  // the list.
  lines = import_skills(files_, paths_, {at("picked/other").string(), at("picked/gone").string()});
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error(), "walk: " + at("picked/gone").string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(at("home/.claude/skills/other/x")));
}

TEST_F(ImportTest, MarkdownAgentsAlsoGoToOpencode) {
  testsupport::write_text(at("picked/Notes.MD"), "notes");
  testsupport::write_text(at("picked/long.markdown"), "long");
  testsupport::write_text(at("picked/conf.yaml"), "yaml");
  // The ending is compared without regard to case, so Notes.MD counts as .md, while .markdown and
  // .yaml go only to the claude folder. The reported count stays 1 although Notes.MD is written
  // twice.
  auto lines = import_agents(files_, paths_, {at("picked/Notes.MD").string(), at("picked/long.markdown").string(),
                                      at("picked/conf.yaml").string()});
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (Lines{"Notes.MD (1 file(s))", "long.markdown (1 file(s))", "conf.yaml (1 file(s))"}));
  EXPECT_EQ(testsupport::read_text(at("home/.claude/agents/Notes.MD")), "notes");
  EXPECT_EQ(testsupport::read_text(at("home/.config/opencode/agent/Notes.MD")), "notes");
  EXPECT_FALSE(fs::exists(at("home/.config/opencode/agent/long.markdown")));
  EXPECT_FALSE(fs::exists(at("home/.config/opencode/agent/conf.yaml")));

  // opencode's folder cannot be made: the agent is still imported with the same line.
  fs::remove_all(at("home/.config"));
  testsupport::write_text(at("home/.config"), "a file");
  lines = import_agents(files_, paths_, {at("picked/Notes.MD").string()});
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, Lines{"Notes.MD (1 file(s))"});

  // Here the main agents folder cannot be made, and unlike opencode's that fails the import.
  fs::remove_all(at("home/.claude"));
  testsupport::write_text(at("home/.claude"), "a file");
  lines = import_agents(files_, paths_, {at("picked/Notes.MD").string()});
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error(), "mkdir agents: Not a directory (os error 20)");
}

}  // namespace
}  // namespace installer
