// ditto SRC... DST: copies files and folder trees keeping modes, symbolic links (as links),
// times and, when run as root, owners. A folder's contents are merged into DST; a file goes to
// DST, or into it when DST is a folder. Errors are reported per entry; the copy goes on and the
// exit code is 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tools/tool_common.h"

namespace platform::tools::detail {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTool = "ditto";

class TreeCopier {
 public:
  explicit TreeCopier(bool keep_owners) : keep_owners_(keep_owners) {}

  void copy(const fs::path& src, const fs::path& dst) {
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return report(src, errno);
    if (S_ISDIR(st.st_mode)) return copy_dir(src, dst, st);
    if (S_ISREG(st.st_mode)) return copy_file(src, dst, st);
    if (S_ISLNK(st.st_mode)) return copy_link(src, dst, st);
    if (S_ISFIFO(st.st_mode)) {
      if (!clear_non_dir(dst)) return;
      if (::mkfifo(dst.c_str(), 0600) != 0) return report(dst, errno);
      return finish(dst, st, -1);
    }
    report_text(src, "unsupported file type");
  }

  bool failed() const { return failed_; }

 private:
  void report(const fs::path& p, int e) { report_text(p, errno_message(e)); }
  void report_text(const fs::path& p, std::string_view what) {
    failed_ = true;
    fail(kTool, p.string() + ": " + std::string(what));
  }

  // Makes room for a non-folder at `dst`: removes a file or link there; a folder stays (error).
  bool clear_non_dir(const fs::path& dst) {
    struct stat st;
    if (::lstat(dst.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) {
      report(dst, EISDIR);
      return false;
    }
    if (::unlink(dst.c_str()) != 0) {
      report(dst, errno);
      return false;
    }
    return true;
  }

  // Owner, mode and times of `dst` from `st`, through `fd` when there is one. The owner goes
  // first: changing it clears set-id bits.
  void finish(const fs::path& dst, const struct stat& st, int fd) {
    if (keep_owners_) {
      const int rc = fd >= 0 ? ::fchown(fd, st.st_uid, st.st_gid) : ::lchown(dst.c_str(), st.st_uid, st.st_gid);
      if (rc != 0) report(dst, errno);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISLNK(st.st_mode)) {
      ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);  // not every file system keeps link times
      return;
    }
    const int rc = fd >= 0 ? ::fchmod(fd, st.st_mode & 07777) : ::chmod(dst.c_str(), st.st_mode & 07777);
    if (rc != 0) report(dst, errno);
    if ((fd >= 0 ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, dst.c_str(), times, 0)) != 0) report(dst, errno);
  }

  void copy_file(const fs::path& src, const fs::path& dst, const struct stat& st) {
    const int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return report(src, errno);
    if (!clear_non_dir(dst)) {
      ::close(in);
      return;
    }
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      report(dst, errno);
      ::close(in);
      return;
    }
    std::vector<char> buf(1 << 20);
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        report(src, errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          report(dst, errno);
          ok = false;
          break;
        }
        done += w;
      }
      if (!ok) break;
    }
    if (ok) finish(dst, st, out);
    ::close(out);
    ::close(in);
  }

  void copy_link(const fs::path& src, const fs::path& dst, const struct stat& st) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return report(src, errno);
    target.resize(static_cast<std::size_t>(n));
    if (!clear_non_dir(dst)) return;
    if (::symlink(target.c_str(), dst.c_str()) != 0) return report(dst, errno);
    finish(dst, st, -1);
  }

  void copy_dir(const fs::path& src, const fs::path& dst, const struct stat& st) {
    struct stat dst_st;
    if (::lstat(dst.c_str(), &dst_st) == 0) {
      if (!S_ISDIR(dst_st.st_mode)) return report(dst, EEXIST);  // never through a link
    } else if (::mkdir(dst.c_str(), 0700) != 0) {
      return report(dst, errno);
    }
    std::error_code ec;
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
      copy(it->path(), dst / it->path().filename());
    }
    if (ec) report_text(src, ec.message());
    // The folder's own mode and times last, so a read-only folder is filled first and its
    // time is not moved by the entries made inside it.
    finish(dst, st, -1);
  }

  bool keep_owners_;
  bool failed_ = false;
};

int usage() {
  print_err("Usage: ditto [-v] [-V] src [ ... src ] dst\n");
  return 1;
}

bool is_inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(inner, ec);
  const fs::path b = fs::weakly_canonical(outer, ec);
  auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return bi == b.end();
}

}  // namespace

int ditto_main(const Args& args) {
  // Resource forks, extended attributes and ACLs are not part of a copy here.
  const auto parsed = parse_args(kTool, args, 0,
                                 {"-v", "-V", "--norsrc", "--noextattr", "--noqtn", "--noacl", "--rsrc",
                                  "--extattr", "--qtn", "--acl"},
                                 {});
  if (!parsed) return usage();
  std::vector<fs::path> operands(parsed->operands.begin(), parsed->operands.end());
  if (operands.size() < 2) return usage();
  const fs::path dst = operands.back();
  operands.pop_back();

  struct stat st;
  const bool dst_is_dir = ::stat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (operands.size() > 1 && !dst_is_dir) return fail(kTool, dst.string() + ": " + errno_message(ENOTDIR));

  TreeCopier copier(::geteuid() == 0);
  for (const auto& src : operands) {
    if (::lstat(src.c_str(), &st) != 0) {
      fail(kTool, src.string() + ": " + errno_message(errno));
      return 1;
    }
    fs::path target = dst;
    if (S_ISDIR(st.st_mode)) {
      if (is_inside(dst, src)) return fail(kTool, dst.string() + ": cannot copy " + src.string() + " into itself");
    } else if (dst_is_dir) {
      target = dst / src.filename();
    }
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(kTool, target.parent_path().string() + ": " + ec.message());
    copier.copy(src, target);
  }
  return copier.failed() ? 1 : 0;
}

}  // namespace platform::tools::detail
