/*
 * Runs one of six tool replacements by name, and sets up the folder and the PATH value through
 * which those names are found. Setup takes two steps: prepare_stand_in_dir makes the folder and
 * its links, then put_stand_in_dir_on_path edits this process's environment, which child processes
 * inherit by default. A program started through one of the links hands its base name to
 * run_stand_in, which picks the matching entry point.
 */
#include "platform/tools/stand_ins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/fs/atomic_file.h"
#include "platform/tools/tool_common.h"

namespace platform::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string_view strip_trailing_slashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool is_system_folder(std::string_view entry) {
  static constexpr std::string_view kSystem[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                 "/usr/bin",        "/sbin",          "/bin"};
  entry = strip_trailing_slashes(entry);
  return std::find(std::begin(kSystem), std::end(kSystem), entry) != std::end(kSystem);
}

base::Status system_error(const std::string& what, int e) { return base::err(what + ": " + base::errno_text(e)); }

// `dir` exists as a folder of this user that no one else can use.
base::Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // EEXIST is let through because the checks below decide whether what is already there will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return system_error(dir.string(), errno);
  // O_NOFOLLOW and O_DIRECTORY make a symbolic link or a plain file fail here. The owner and mode
  // steps then use the descriptor, so they act on the very folder that was opened.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return system_error(dir.string(), errno);
  struct stat st;
  base::Status result = base::ok_status();
  if (::fstat(fd, &st) != 0) {
    result = system_error(dir.string(), errno);
  } else if (st.st_uid != ::geteuid()) {
    result = base::err(dir.string() + ": belongs to another user");
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = system_error(dir.string(), errno);
  }
  ::close(fd);
  return result;
}

}  // namespace

std::optional<int> run_stand_in(std::string_view name, int argc, char** argv) {
  using Main = int (*)(const detail::Args&);
  // Keep in step with kStandInNames: a name linked from there but absent here would yield nullopt.
  static constexpr std::pair<std::string_view, Main> kTools[] = {
      {"hdiutil", detail::hdiutil_main},     {"ditto", detail::ditto_main},
      {"xattr", detail::xattr_main},         {"installer", detail::installer_main},
      {"osascript", detail::osascript_main}, {"open", detail::open_main},
  };
  for (const auto& [tool, main] : kTools) {
    if (tool != name) continue;
    detail::Args args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return main(args);
  }
  return std::nullopt;
}

base::Status prepare_stand_in_dir(const fs::path& dir, const fs::path& executable) {
  if (auto made = make_private_dir(dir); !made.ok()) return made;
  for (std::string_view name : kStandInNames) {
    const fs::path link = dir / std::string(name);
    // The new link is built under a side name, such as .ditto.new-4321, since symlink fails on an
    // existing name while rename replaces one in a single step.
    const fs::path side = dir / ("." + std::string(name) + ".new-" + std::to_string(::getpid()));
    ::unlink(side.c_str());
    if (::symlink(executable.c_str(), side.c_str()) != 0) return system_error(side.string(), errno);
    if (::rename(side.c_str(), link.c_str()) != 0) {
      // The unlink below may overwrite errno, so the rename's error is saved first.
      const int e = errno;
      ::unlink(side.c_str());
      return system_error(link.string(), e);
    }
  }
  return base::fsync_dir(dir);
}

// For example, /fakes:/opt/s/:/usr/bin with dir /opt/s gives /fakes:/opt/s:/usr/bin: the old entry
// matches despite its slash and goes, then dir lands before /usr/bin.
std::string path_with_stand_ins(std::string_view path, std::string_view dir) {
  if (path.empty()) path = kDefaultPath;
  const std::string_view own = strip_trailing_slashes(dir);
  std::vector<std::string_view> entries;
  for (std::size_t start = 0;;) {
    const auto colon = path.find(':', start);
    const std::string_view entry = path.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // Empty entries stay, because in PATH they mean the current folder.
    if (strip_trailing_slashes(entry) != own || entry.empty()) entries.push_back(entry);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  auto first_system = std::find_if(entries.begin(), entries.end(), is_system_folder);
  entries.insert(first_system, dir);
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ':';
    out += entries[i];
  }
  return out;
}

base::Status put_stand_in_dir_on_path(const std::filesystem::path& dir) {
  const char* path = std::getenv("PATH");
  // The new value is complete before setenv runs, which matters because `path` points into the
  // environment being replaced.
  if (::setenv("PATH", path_with_stand_ins(path ? path : "", dir.string()).c_str(), 1) != 0)
    return system_error("setenv PATH", errno);
  return base::ok_status();
}

}  // namespace platform::tools
