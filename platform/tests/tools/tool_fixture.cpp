#include "tool_fixture.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/proc/process.h"
#include "platform/tools/stand_ins.h"
#include "tests/support/eventually.h"

namespace fs = std::filesystem;

namespace tools_test {
namespace {

// Mount points below `root` in this namespace, deepest last (mountinfo order).
std::vector<std::string> mounts_below(const fs::path& root) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, base, mount_point;
    // The fifth field of a mountinfo line is the mount point; the four before it are read just to
    // get past them.
    fields >> id >> parent >> dev >> base >> mount_point;
    // The added slash keeps out a sibling such as root + "2", and root itself.
    if (mount_point.starts_with(root.string() + "/")) out.push_back(mount_point);
  }
  return out;
}

}  // namespace

void StandInTest::SetUp() {
  // mkdtemp overwrites the six X in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "qb-tools-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  ::chmod(root_.c_str(), 0755);
  bin_ = root_ / "bin";
  // A copy of the program inside the test's folder, so the runs as nobody can reach it wherever
  // the build folder lies.
  const fs::path exe = root_ / "exe" / "corvantis-stand-ins";
  fs::create_directories(exe.parent_path());
  fs::copy_file(QB_STAND_INS_EXE, exe);
  ::chmod(exe.parent_path().c_str(), 0755);
  ::chmod(exe.c_str(), 0755);
  // This leaves the folder at 0700, so the chmod below has to follow it.
  auto prepared = platform::tools::prepare_stand_in_dir(bin_, exe);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  ::chmod(bin_.c_str(), 0755);  // the nobody runs use the same links
}

void StandInTest::TearDown() {
  // A test that failed half-way may leave an image attached.
  auto mounts = mounts_below(root_);
  // Deepest first, so that an inner mount goes before the one it lies on; MNT_DETACH works on a
  // busy mount too.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  std::error_code ec;
  // Tests make folders without write permission, which an ordinary user could not empty. Links are
  // skipped because the change would hit their target.
  for (const auto& e : fs::recursive_directory_iterator(root_, ec))
    if (e.is_directory(ec) && !e.is_symlink(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

// As nobody the result reads: setpriv --reuid=65534 ... env PATH=... NAME=value tool args. env
// looks the tool up on the PATH it has just set.
Ran StandInTest::run(const std::vector<std::string>& command, const RunOptions& options) {
  const char* inherited = std::getenv("PATH");
  std::string path = inherited ? inherited : "";
  if (!options.fakes.empty()) path = options.fakes.string() + ":" + path;
  std::vector<std::string> argv;
  if (options.as_nobody) {
    argv = {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups"};
  }
  argv.push_back("env");
  argv.push_back("PATH=" + platform::tools::path_with_stand_ins(path, bin_.string()));
  argv.insert(argv.end(), options.env.begin(), options.env.end());
  argv.insert(argv.end(), command.begin(), command.end());
  auto r = base::run_and_wait(argv);
  if (!r.ok()) {
    ADD_FAILURE() << "could not run " << command.front() << ": " << r.error();
    // The status stays -1, which no test expects.
    return {};
  }
  return Ran{r->status, r->out, r->err};
}

Ran StandInTest::run_tool(const std::string& tool, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> command = {tool};
  command.insert(command.end(), args.begin(), args.end());
  return run(command, options);
}

// Clearing attributes changes nothing here, but it needs the links, the program and the folder to
// be reachable. Call it as root, since setpriv must switch the user.
bool StandInTest::nobody_can_run_tools() {
  return run_tool("xattr", {"-c", bin_.string()}, RunOptions::nobody()).status == 0;
}

void write_file(const fs::path& p, const std::string& text, unsigned mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

// A file that is missing or unreadable gives "", the same as an empty one.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
  return testsupport::eventually([&] { return fs::exists(p); }, limit);
}

// All trailing line feeds go first: "a\nb\n\n" gives "b", and "" stays "".
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace tools_test
