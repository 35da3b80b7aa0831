#include "platform/tools/archive.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/fs/atomic_file.h"
#include "base/fs/durable_replace.h"
#include "base/proc/process.h"
#include "base/text/strings.h"

namespace platform::tools {
namespace {

namespace fs = std::filesystem;

// What tar says when a step finds the disk full (strerror(ENOSPC) in the C locale).
constexpr std::string_view kNoSpace = "No space left on device";

// The last non-blank line of what a failed tar run said (`said`, trimmed), or its exit status.
std::string tar_complaint(std::string_view said, int status) {
  if (said.empty()) return "tar exited with " + std::to_string(status);
  const auto nl = said.rfind('\n');
  return std::string(nl == std::string_view::npos ? said : said.substr(nl + 1));
}

// The line of tar's output that holds `at`.
std::string line_at(std::string_view text, std::size_t at) {
  const auto begin = text.rfind('\n', at);
  const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
  return std::string(text.substr(from, text.find('\n', at) - from));
}

// True when the file system that holds `dir` has no room left for this user: no block or no inode.
bool file_system_full(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return false;
  return st.f_bavail == 0 || (st.f_files != 0 && st.f_favail == 0);
}

// Runs tar. A failure while it wrote into `dest` that left the disk full is a full disk
// (ErrCode::no_space), told by the line tar wrote about it: a write cut short is said only as
// "Wrote only N of M bytes", without the reason.
base::Status run_tar(const std::vector<std::string>& argv, const fs::path* dest = nullptr) {
  base::ProcessRequest request;
  request.argv = argv;
  // Its complaints in English whatever the user's locale: they are passed on as the macOS tools'
  // are, and a full disk is known by its words.
  request.env = {{"LC_ALL", "C"}};
  auto r = base::run_process(request);
  if (!r.ok()) return base::err("tar: " + r.error());
  if (r->status == 0) return base::ok_status();
  const std::string_view said = base::trim_ascii(r->err);
  if (const auto at = said.find(kNoSpace); at != std::string_view::npos) {
    return base::err(base::ErrCode::no_space, line_at(said, at));
  }
  if (dest && !said.empty() && file_system_full(*dest)) return base::err(base::ErrCode::no_space, line_at(said, 0));
  return base::err(tar_complaint(said, r->status));
}

}  // namespace

base::Status unpack_archive(const fs::path& archive, const fs::path& dest, UnpackInto kind) {
  // --force-local: a name with a colon is a file, never a remote host. --no-overwrite-dir keeps
  // the mode and owner of folders already there (the mount point, "/", "/usr").
  std::vector<std::string> argv = {"tar", "-x", "--force-local", "--preserve-permissions",
                                   "--no-same-owner", "--no-overwrite-dir"};
  if (kind == UnpackInto::kPackage) argv.push_back("--keep-directory-symlink");
  argv.push_back("-f");
  argv.push_back(archive.string());
  argv.push_back("-C");
  argv.push_back(dest.string());
  return run_tar(argv, &dest);
}

base::Status pack_folder(const fs::path& src, const fs::path& out) {
  const fs::path side = out.string() + ".part-" + std::to_string(::getpid());
  // The side file is left out should it lie inside `src` (an image written into its own folder).
  auto packed = run_tar({"tar", "-c", "-z", "--force-local", "--sort=name", "--owner=0", "--group=0",
                         "--numeric-owner", "--exclude=" + side.filename().string(), "-f", side.string(), "-C",
                         src.string(), "."});
  std::error_code ec;
  if (!packed.ok()) {
    fs::remove(side, ec);
    return packed;
  }
  // tar filled the side file; the one durable replace syncs it and puts it in place.
  if (auto placed = base::publish_file(base::posix_file_ops(), side, out); !placed) {
    fs::remove(side, ec);
    return placed.failure();
  }
  return base::ok_status();
}

}  // namespace platform::tools
