// The installer's executable as its own administrator helper, run from outside: task files,
// the serve mode's line protocol, exit codes, and what an unprivileged user sees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs/atomic_file.h"
#include "base/keystore/key_table.h"
#include "base/proc/process.h"
#include "installer/tests/support/fake_tools.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using installertest::FakeTools;
using Lines = std::vector<std::string>;

// The status of -1 stays when the program could not be started, so a later check for 0 or 1 fails
// as well.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// A program that cannot be started is recorded as a failure, and an empty result is returned so
// that the calling test can go on without touching a missing value.
Ran run(const std::vector<std::string>& argv) {
  auto r = base::run_and_wait(argv);
  if (!r) {
    ADD_FAILURE() << r.error();
    return {};
  }
  return Ran{r->status, r->out, r->err};
}

// Splits at line ends and marks an unfinished last line, so a missing line end shows up in
// comparisons: "a\nb" gives "a" and "b<no line end>", while "a\n" gives just "a".
Lines lines_of(const std::string& text) {
  Lines out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start) + "<no line end>");
  return out;
}

class HelperModes : public ::testing::Test {
 protected:
  fs::path at(const std::string& rel) const { return tmp.path() / rel; }
  // Serve mode with `input` as its standard input.
  Ran serve(const std::string& input) {
    testsupport::write_text(at("input"), input);
    return serve_from(at("input").string());
  }
  Ran serve_from(const std::string& input_path) {
    // The arguments after the script become $0 and $1, so neither path is parsed as shell text.
    // The exec puts the helper in the shell's place, and the status seen is the helper's own.
    return run({"sh", "-c", "exec \"$0\" --elevated-serve < \"$1\"", QB_INSTALLER_BINARY, input_path});
  }
  Ran task_file(const std::string& json, const std::string& flag = "--elevated-task") {
    testsupport::write_text(at("task.json"), json);
    return run({QB_INSTALLER_BINARY, flag, at("task.json").string()});
  }
  // The extra pair of braces makes "ops" a list with one object in it. Building the task through
  // the JSON library also escapes whatever the paths contain.
  std::string place(const std::string& src, const std::string& dest) const {
    return nlohmann::json{{"ops", {{{"op", "place"}, {"src", src}, {"dest", dest}, {"owner", nullptr}, {"movable", false}}}}}.dump();
  }

  FakeTools fakes;
  testsupport::TempDir tmp{"qb-helper"};
};

TEST_F(HelperModes, ServeAnswersEachTaskLineInTheProtocol) {
  // The first line printed has the form of apt's status output and must come back as a progress
  // answer with 12.5 and the text after it. The second must not appear among the answers.
  fakes.add("apt-get", "printf 'pmstatus:foo:12.5:Unpacking foo\\n'; echo 'not for the protocol'");
  fakes.add("chmod");
  testsupport::write_text(at("a"), "a");
  // Two blank lines that deserve no answer, a task ending in CR LF, a line that is no JSON, three
  // more tasks, and no line end after the last.
  const std::string input = "\n   \t\n" + place(at("a").string(), at("b").string()) + "\r\n" + "hello\n" +
                            R"({"ops":[{"op":"apt","debs":["/c/foo.deb"]}]})" + "\n" +
                            R"({"ops":[{"op":"run","argv":["sh","-c","echo from-run; echo to-err >&2"]}]})" + "\n" +
                            R"({"ops":[{"op":"run","argv":["sh","-c","exit 4"]}]})";
  const Ran r = serve(input);
  EXPECT_EQ(r.status, 0);
  const Lines out = lines_of(r.out);
  // One ready line, one answer for each of the five lines that are not blank, and one progress
  // line from apt-get make seven.
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out[0], R"({"ready":true})");
  EXPECT_EQ(out[1], R"({"ok":true})");
  EXPECT_EQ(out[2], R"({"error":"bad task: expected value at line 1 column 1","ok":false})");
  EXPECT_EQ(out[3], R"({"progress":12.5,"text":"Unpacking foo"})");
  EXPECT_EQ(out[4], R"({"ok":true})");
  EXPECT_EQ(out[5], R"({"ok":true})");
  EXPECT_EQ(out[6], R"({"error":"sh exited with 4","ok":false})");
  EXPECT_TRUE(fs::exists(at("b")));
  // A program's own output never lands between the protocol's lines.
  EXPECT_NE(r.err.find("from-run\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("to-err\n"), std::string::npos) << r.err;
}

TEST_F(HelperModes, ServeEndsWithZeroAtTheEndOfInputAndOneOnAReadError) {
  Ran r = serve("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ready\":true}\n");

  // The shell can open a folder for reading, so the helper starts and reports ready; its first
  // read is what fails.
  r = serve_from("/");  // reading a folder fails
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"ready\":true}\n");
  EXPECT_NE(r.err.find("Is a directory (os error 21)"), std::string::npos) << r.err;

  // Bytes that are not UTF-8 end the session like a read error. The task before them has been
  // answered, the one after them gets no answer.
  r = serve(std::string(R"({"ops":[]})") + "\n\xff\xfe\n" + R"({"ops":[]})" + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.out), (Lines{R"({"ready":true})", R"({"ok":true})"}));
}

TEST_F(HelperModes, ATaskFileIsPerformedOrItsFailureReportedWithStatusOne) {
  testsupport::write_text(at("a"), "a");
  fakes.add("chmod");
  // The folder "placed" does not exist yet, so placing the file has to create it.
  Ran r = task_file(place(at("a").string(), at("placed/a").string()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(at("placed/a")));

  // The operations of a task run in order and stop at the first failure, so the touch after "exit
  // 3" must not happen. A program ended by a signal is reported as -1. The text with "tasks" is 12
  // characters long, and its error points at the closing brace.
  struct Case {
    std::string task;
    std::string err;
  } cases[] = {
      {R"({"ops":[{"op":"run","argv":["sh","-c","exit 3"]},{"op":"run","argv":["touch","never"]}]})",
       "elevated task failed: sh exited with 3\n"},
      {R"({"ops":[{"op":"run","argv":["sh","-c","kill -TERM $$"]}]})", "elevated task failed: sh exited with -1\n"},
      {R"({"ops":[{"op":"run","argv":[]}]})", "elevated task failed: empty command\n"},
      {R"({"tasks":[]})", "elevated task failed: parse task: missing field `ops` at line 1 column 12\n"},
      {"\xff", "elevated task failed: read task: the file is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    r = task_file(c.task);
    EXPECT_EQ(r.status, 1) << c.task;
    EXPECT_EQ(r.err, c.err) << c.task;
    EXPECT_EQ(r.out, "");
  }
  // The name is relative, so the file would turn up in the working directory that the helper
  // inherits from this test.
  EXPECT_FALSE(fs::exists("never"));

  // The first value wins even when it is empty: the error is that of opening an empty path,
  // although the second value names a file that exists.
  r = run({QB_INSTALLER_BINARY, "--elevated-task=", "--elevated-task", at("a").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "elevated task failed: read task: No such file or directory (os error 2)\n");

  // A run program's output is the helper's own in this mode.
  r = task_file(R"({"ops":[{"op":"run","argv":["echo","hello"]}]})", "--elevated-task");
  // Serve mode sends such output to standard error, because its standard output carries the
  // answers.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello\n");
}

// The helper runs as root: a task file that someone else could have written or swapped is never
// run, and one that would block (a FIFO) is refused at once.
TEST_F(HelperModes, OnlyARegularTaskFileOfTheAskingUserThatNobodyElseCanWriteIsRun) {
  // Running the task would create this file, so its absence shows that none of the refused files
  // was acted on.
  const std::string marker = at("ran").string();
  const std::string task = R"({"ops":[{"op":"run","argv":["touch",")" + marker + R"("]}]})";
  testsupport::write_text(at("real.json"), task);
  ::chmod(at("real.json").c_str(), 0600);
  // The file behind the link would be accepted by itself, so the refusal has to come from the
  // link.
  fs::create_symlink(at("real.json"), at("link.json"));
  testsupport::write_text(at("shared.json"), task);
  ::chmod(at("shared.json").c_str(), 0620);
  testsupport::write_text(at("open.json"), task);
  ::chmod(at("open.json").c_str(), 0602);
  // Nothing writes to this FIFO. An ordinary open for reading would wait for a writer and the test
  // would hang.
  ASSERT_EQ(::mkfifo(at("fifo.json").c_str(), 0600), 0);
  // Mode 0620 lets the group write and 0602 everyone else, so both bits are tried separately.
  struct Case {
    const char* file;
    std::string err;
  } cases[] = {
      {"link.json", "read task: Too many levels of symbolic links (os error 40)"},
      {"shared.json", "read task: " + at("shared.json").string() + " is writable by other users"},
      {"open.json", "read task: " + at("open.json").string() + " is writable by other users"},
      {"fifo.json", "read task: not a regular file"},
  };
  for (const auto& c : cases) {
    const Ran r = run({QB_INSTALLER_BINARY, "--elevated-task", at(c.file).string()});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.err, "elevated task failed: " + c.err + "\n") << c.file;
  }
  EXPECT_FALSE(fs::exists(marker));
  // Asked by another user (the prompt names who asked), a file of this one is not that user's.
  const Ran other = run({"env", "PKEXEC_UID=4242", QB_INSTALLER_BINARY, "--elevated-task", at("real.json").string()});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "elevated task failed: read task: " + at("real.json").string() + " is owned by user " +
                           std::to_string(::geteuid()) + ", not by the user who asked (4242)\n");
  EXPECT_FALSE(fs::exists(marker));
  // The same file without the variable is run, which shows that the refusals above were not caused
  // by the task itself.
  EXPECT_EQ(run({QB_INSTALLER_BINARY, "--elevated-task", at("real.json").string()}).status, 0);
  EXPECT_TRUE(fs::exists(marker));
}

// A line that never ends cannot fill the helper's memory: past 64 MiB it is answered as a bad
// task, and the helper reads on.
TEST_F(HelperModes, ServeAnswersALineOverTheCapAsABadTaskAndReadsOn) {
  // The cap is 64 * 1024 * 1024 = 67108864 bytes, and this line is 10 bytes longer.
  std::string input(64 * 1024 * 1024 + 10, 'x');
  input += "\n";
  // A second task shows that reading resumes exactly after the long line. Its source does not
  // exist, so it gets an error answer of its own.
  input += place(at("missing").string(), at("dest").string()) + "\n";
  const Ran r = serve(input);
  EXPECT_EQ(r.status, 0) << r.err;
  // The last raw string needs the delimiter x because its text contains a bracket followed by a
  // quote, which would end a plain one.
  EXPECT_EQ(lines_of(r.out), (Lines{R"({"ready":true})", R"({"error":"bad task: the line is longer than 67108864 bytes","ok":false})",
                                    R"({"error":"copy to )" + at("dest").string() +
                                        R"x(: No such file or directory (os error 2)","ok":false})x"}));
}

// Run as the user nobody: a store or a place the user cannot write fails with the system's
// permission error, which is what sends the installer to the administrator prompt.
TEST_F(HelperModes, AnUnprivilegedUserGetsPermissionErrors) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody";
  // Everything nobody must reach lies in a folder it may enter, owned by root.
  std::string tmpl = "/tmp/qb-nobody-XXXXXX";
  // mkdtemp writes the final name into the string, so the path is built from it afterwards. The
  // folder it makes is open to its owner alone, hence the chmod to 0755.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root(tmpl);
  ::chmod(root.c_str(), 0755);
  const fs::path exe = root / "corvantis-platform-installer";
  // The build folder may be closed to nobody, so a copy is run from a place that user can reach.
  fs::copy_file(QB_INSTALLER_BINARY, exe);
  ::chmod(exe.c_str(), 0755);
  // Owned by root with mode 0755: nobody can enter it but cannot create anything in it.
  fs::create_directories(root / "locked");
  ::chmod((root / "locked").c_str(), 0755);
  testsupport::write_text(root / "src", "x");
  ::chmod((root / "src").c_str(), 0644);
  ASSERT_EQ(::chown((root / "src").c_str(), 65534, 65534), 0) << "the file nobody places is its own";
  // Each case fails at a different step: making a store folder that is missing, writing the key
  // into a folder that exists, and copying a file into it.
  struct Case {
    std::string task;
    std::string err;
  } cases[] = {
      {nlohmann::json{{"ops", {{{"op", "keys"}, {"dir", (root / "locked" / "store").string()}, {"owner", nullptr},
                                 {"keys", {{"openai", "sk"}}}}}}}.dump(),
       "elevated task failed: mkdir " + (root / "locked" / "store").string() + ": Permission denied (os error 13)\n"},
      {nlohmann::json{{"ops", {{{"op", "keys"}, {"dir", (root / "locked").string()}, {"owner", nullptr},
                                 {"keys", {{"openai", "sk"}}}}}}}.dump(),
       "elevated task failed: write " + (root / "locked" / "secret.key").string() + ": Permission denied (os error 13)\n"},
      {place((root / "src").string(), (root / "locked" / "dest").string()),
       "elevated task failed: copy to " + (root / "locked" / "dest").string() + ": Permission denied (os error 13)\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index becomes part of the name, and task1.json, the case whose store folder already
    // exists, is used again below.
    const fs::path task = root / ("task" + std::to_string(i) + ".json");
    testsupport::write_text(task, cases[i].task);
    ::chmod(task.c_str(), 0644);
    // The helper refuses a task file that is not the asking user's own. Left to root, the file
    // would be turned down before the step under test.
    ASSERT_EQ(::chown(task.c_str(), 65534, 65534), 0) << "the asking user's own task file";
    // Drops the user, the group and the supplementary groups, so that no group of root's can open
    // the way.
    const Ran r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe.string(), "--elevated-task",
                       task.string()});
    EXPECT_EQ(r.status, 1) << cases[i].task;
    EXPECT_EQ(r.err, cases[i].err);
  }
  // A key file only root may read.
  ASSERT_EQ(::chown((root / "task1.json").c_str(), 0, 0), 0);
  // Run by root, the task creates secret.key in "locked", readable by root alone. Its owner was
  // changed just before to match the user now asking.
  ASSERT_EQ(run({exe.string(), "--elevated-task", (root / "task1.json").string()}).status, 0) << "root may";
  // Given back to nobody, or the next run would stop at the owner check and not reach the key
  // file.
  ASSERT_EQ(::chown((root / "task1.json").c_str(), 65534, 65534), 0);
  const Ran r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe.string(), "--elevated-task",
                     (root / "task1.json").string()});
  // The same task failed on "write" before and fails on "read" now: a key file that exists but
  // cannot be read is not treated as missing.
  EXPECT_EQ(r.err, "elevated task failed: read " + (root / "locked" / "secret.key").string() +
                       ": Permission denied (os error 13)\n");
  // This folder was made by hand and not by the fixture, so it has to be removed here.
  fs::remove_all(root);
}

}  // namespace
