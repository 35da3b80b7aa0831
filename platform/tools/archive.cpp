#include "platform/tools/archive.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs/atomic_file.h"
#include "base/fs/durable_replace.h"
#include "base/proc/process.h"
#include "base/text/strings.h"

namespace platform::tools {
namespace {

namespace fs = std::filesystem;

// The last non-blank line a failed tar run wrote, or its exit status.
std::string tar_complaint(const base::ProcessOutput& out) {
  std::string_view text = base::trim_ascii(out.err);
  if (text.empty()) return "tar exited with " + std::to_string(out.status);
  const auto nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

base::Status run_tar(const std::vector<std::string>& argv) {
  auto r = base::run_and_wait(argv);
  if (!r.ok()) return base::err("tar: " + r.error());
  if (r->status != 0) return base::err(tar_complaint(*r));
  return base::ok_status();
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
  return run_tar(argv);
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
