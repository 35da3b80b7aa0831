/*
 * Carries out the FileOps steps with Linux system calls, in two forms. The plain form hands a path
 * straight to the kernel; the no-follow form first splits it with no_follow_at into a held parent
 * folder and a last name, then acts on that name through the folder's descriptor. Past that point
 * both share the same helpers for reading, listing, locking and holding, so a change to a helper
 * changes both. The folder lookup tries openat2 first and falls back to a walk one part at a time.
 * Failures travel as an Err built from errno, which has to be read before another call can
 * overwrite it.
 */
#include "base/fs/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "base/fs/atomic_file.h"
#include "base/fs/unique_fd.h"
#include "base/fs/held_file.h"
#include "base/fs/write_all.h"

namespace base {
namespace {

// Call it straight after the failing call. In `return last_err();` the Err is built before locals
// such as a UniqueFd are destroyed, so their cleanup cannot change the errno that is reported.
Err last_err() { return errno_err(errno); }

// Owns fd_ from construction until close() or the destructor; -1 means closed. After that the
// other calls fail with ErrCode::closed instead of reaching a descriptor number that may by then
// belong to another file.
class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    // The result of this close is dropped, so a writer that must know its data arrived calls
    // sync() and close() itself and checks both.
    if (fd_ >= 0) ::close(fd_);
  }
  Status append(std::string_view bytes) override {
    if (fd_ < 0) return err(ErrCode::closed, "the file is closed");
    // write_all hands back 0 or an errno value, so the error comes from `e` and not from the
    // global errno.
    if (const int e = write_all(fd_, bytes)) return errno_err(e);
    return ok_status();
  }
  Status seek(std::uint64_t offset) override {
    if (fd_ < 0) return err(ErrCode::closed, "the file is closed");
    // off_t is signed, so a larger value would turn negative in the cast below: 2^63 would become
    // the lowest negative offset.
    if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return errno_err(EINVAL);
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return last_err();
    return ok_status();
  }
  Status set_length(std::uint64_t length) override {
    if (fd_ < 0) return err(ErrCode::closed, "the file is closed");
    if (length > static_cast<std::uint64_t>(LLONG_MAX)) return errno_err(EFBIG);
    int rc;
    // A signal can interrupt the call before it has done its work; asking again for the same
    // length is harmless.
    do {
      rc = ::ftruncate(fd_, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? ok_status() : Status(last_err());
  }
  Status sync() override {
    if (fd_ < 0) return err(ErrCode::closed, "the file is closed");
    int rc;
    // Only an interrupted fsync is repeated. Any other failure goes to the caller, who must then
    // not take the data as being on disk.
    do {
      rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? ok_status() : Status(last_err());
  }
  Status close() override {
    // A second close is a success, so a caller may close to check the result and still leave the
    // object to its destructor.
    if (fd_ < 0) return ok_status();
    const int rc = ::close(fd_);
    // Cleared even when close failed: Linux gives the number up in either case, and closing it
    // again could hit a file another thread has just opened.
    fd_ = -1;
    return rc == 0 ? ok_status() : Status(last_err());
  }
  Status set_mode(unsigned mode) override {
    if (fd_ < 0) return err(ErrCode::closed, "the file is closed");
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return last_err();
    return ok_status();
  }
  Status set_owner(const FileOwner& owner) override {
    if (fd_ < 0) return err(ErrCode::closed, "the file is closed");
    // With neither id given there is nothing to change, and the system call with its permission
    // checks is skipped.
    if (!owner.uid && !owner.gid) return ok_status();
    // An id of -1 tells fchown to leave that one alone: uid 1000 with no gid becomes fchown(fd,
    // 1000, -1).
    const uid_t uid = owner.uid ? static_cast<uid_t>(*owner.uid) : static_cast<uid_t>(-1);
    const gid_t gid = owner.gid ? static_cast<gid_t>(*owner.gid) : static_cast<gid_t>(-1);
    if (::fchown(fd_, uid, gid) != 0) return last_err();
    return ok_status();
  }

 private:
  int fd_;
};

// Reads through a descriptor it either owns or borrows. A borrowed one must stay open for as long
// as this object is used, and its file position moves with the reads.
class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  ~PosixReadableFile() override {
    // Letting go here, before the UniqueFd member is destroyed, keeps a borrowed descriptor open
    // for its owner.
    if (!owned_) (void)fd_.release();
  }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Retries only when a signal interrupted the read. A count below `n` is passed on as it is, so
    // callers that need a full range must loop, as read_exactly does.
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return last_err();
    }
  }
  Status seek(std::uint64_t offset) override {
    if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return errno_err(EINVAL);
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return last_err();
    return ok_status();
  }

 private:
  UniqueFd fd_;
  bool owned_;
};

// Holds a descriptor that flock has already locked. The lock belongs to the open file, so closing
// this descriptor gives it up, provided no duplicate of it is still open.
class PosixLock final : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }

 private:
  int fd_;
};

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  // Links, FIFOs, sockets and devices all end up as `other`; a link gets here only from an lstat
  // kind of call.
  info.kind = S_ISREG(st.st_mode)   ? FileInfo::Kind::regular
              : S_ISDIR(st.st_mode) ? FileInfo::Kind::directory
                                    : FileInfo::Kind::other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky: 0100644
  // becomes 0644, and 041777 becomes 01777.
  info.mode = st.st_mode & 07777;
  return info;
}

// The whole file open at `fd`, at most `max_bytes` of it (too_large beyond).
Result<std::string> read_whole(int fd, std::size_t max_bytes) {
  // Borrowed, since the callers keep the descriptor in their own UniqueFd; an owning reader would
  // close it a second time.
  PosixReadableFile in(fd, /*owned=*/false);
  return read_to_end(in, max_bytes);
}

// Exactly `len` bytes at `offset` of the file open at `fd`.
Result<std::string> read_part(int fd, std::uint64_t offset, std::size_t len) {
  PosixReadableFile in(fd, /*owned=*/false);
  return read_exactly(in, offset, len);
}

// The names of an open folder without "." and ".."; closes it.
Result<std::vector<std::string>> list_names(DIR* d) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on a failure. Clearing errno before each call is
    // what tells the two apart after the loop.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may set errno itself.
  const int e = errno;
  ::closedir(d);
  if (e != 0) return errno_err(e);
  return names;
}

// Takes the descriptor over: on failure it goes away with `fd`, on success it passes to the
// PosixLock.
Result<std::unique_ptr<FileLock>> lock_folder(UniqueFd fd) {
  // Waits without a time limit for the present holder; a signal only restarts the wait.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return last_err();
  }
  return std::unique_ptr<FileLock>(new PosixLock(fd.release()));
}

// The exclusive lock of the file `name` in `dir` without waiting (FileOps::try_lock_file); `path`
// names it in messages.
Result<LockAttempt> try_lock_at(int dir, const char* name, const std::filesystem::path& path, std::string_view note,
                                unsigned mode) {
  // Close-on-exec: a program started meanwhile (the app, a tool) must not keep the lock alive.
  UniqueFd fd(::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return last_err();
  struct stat st {};
  // The type is checked on the open descriptor and not on the path, so what was checked is also
  // what gets locked and written.
  if (::fstat(fd.get(), &st) != 0) return last_err();
  if (!S_ISREG(st.st_mode)) return err(ErrCode::invalid, path.string() + " is not a regular file");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK means another open file has the lock, which is an answer and not a failure. It
    // is returned below as a LockAttempt whose `lock` is null.
    if (errno != EWOULDBLOCK) return last_err();
    LockAttempt held_elsewhere;
    char buf[4096];
    ssize_t n;
    do {
      // Reads the note without holding the lock, so it may catch the holder halfway through
      // writing it. The text is for people to read and proves nothing about who holds the lock.
      n = ::pread(fd.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    // A failed read leaves the note empty; the attempt still reports that the lock is taken.
    if (n > 0) held_elsewhere.holder_note.assign(buf, static_cast<std::size_t>(n));
    return held_elsewhere;
  }
  // Over the old note, then cut to length: a reader never finds the file empty once a note was
  // there. The lock holds whether or not the note could be written.
  if (write_all(fd.get(), note) == 0) {
    // The write began at position 0 of a file that was not truncated on opening, so the tail of a
    // longer old note is still there: "pid 77" over "pid 12345" reads "pid 77345" until this cuts
    // it to 6 bytes.
    while (::ftruncate(fd.get(), static_cast<off_t>(note.size())) != 0 && errno == EINTR) {
    }
  }
  // The descriptor moves into the lock; were it left in `fd`, the return would close it and drop
  // the lock.
  return LockAttempt{std::unique_ptr<FileLock>(new PosixLock(fd.release())), {}};
}

// `name` in the folder `dir` (or a path, with AT_FDCWD) held open for reading: never through a
// link as its last part, never waiting on a FIFO.
Result<std::unique_ptr<HeldFile>> hold_at(int dir, const char* name, HeldKind kind) {
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Makes the open itself fail for anything that is not a folder.
  if (kind == HeldKind::folder) flags |= O_DIRECTORY;
  const int fd = ::openat(dir, name, flags);
  if (fd < 0) return last_err();
  return HeldFile::adopt(fd, kind);
}

// Passes paths to the kernel as they are, so links in the folders on the way are followed. Where
// O_NOFOLLOW is used it guards the last part alone. It has no members, which lets one shared
// instance serve all threads.
class PosixFileOps final : public FileOps {
 public:
  Result<FileInfo> stat(const std::filesystem::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_err();
    return info_of(st);
  }

  Result<FileInfo> lstat(const std::filesystem::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_err();
    return info_of(st);
  }

  Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_err();
    return read_whole(fd.get(), max_bytes);
  }

  Result<std::string> read_range(const std::filesystem::path& path, std::uint64_t offset,
                                 std::size_t len) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_err();
    return read_part(fd.get(), offset, len);
  }

  Result<std::filesystem::path> canonical(const std::filesystem::path& path) override {
    // Given a null buffer, realpath allocates the result with malloc, hence the copy into a path
    // and the free.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return last_err();
    std::filesystem::path out(resolved);
    std::free(resolved);
    return out;
  }

  Status create_dirs(const std::filesystem::path& dir, unsigned mode) override {
    return base::create_dirs(dir, mode);
  }

  Result<std::unique_ptr<WritableFile>> create_exclusive(const std::filesystem::path& path,
                                                         unsigned mode) override {
    // With O_CREAT, O_EXCL makes the check and the creation one step: of two callers racing for a
    // name, one gets the file and the other gets EEXIST.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) return last_err();
    return std::unique_ptr<WritableFile>(new PosixWritableFile(fd));
  }

  Result<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& path, WriteMode how,
                                                      unsigned mode) override {
    // The mode is passed to open in every case, but the kernel looks at it only with O_CREAT, thus
    // only for `truncate`, and then only when the file is new.
    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
    switch (how) {
      case WriteMode::truncate: flags |= O_CREAT | O_TRUNC; break;
      case WriteMode::append: flags |= O_APPEND; break;
      case WriteMode::existing: break;
    }
    const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    if (fd < 0) return last_err();
    return std::unique_ptr<WritableFile>(new PosixWritableFile(fd));
  }

  Result<std::unique_ptr<ReadableFile>> open_readable(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_err();
    return std::unique_ptr<ReadableFile>(new PosixReadableFile(fd));
  }

  Status create_dir(const std::filesystem::path& dir, unsigned mode) override {
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) return last_err();
    return ok_status();
  }

  Result<std::vector<std::string>> list_dir(const std::filesystem::path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return last_err();
    return list_names(d);
  }

  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Replaces an existing file at `to` in one step, so readers find the old or the new one.
    // Across file systems it fails with EXDEV and does not copy.
    if (::rename(from.c_str(), to.c_str()) != 0) return last_err();
    return ok_status();
  }

  Status link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return last_err();
    return ok_status();
  }

  Status remove(const std::filesystem::path& path) override {
    // Acts on the name itself: a link is removed, not its target, and a folder is refused.
    if (::unlink(path.c_str()) != 0) return last_err();
    return ok_status();
  }

  Status set_mode(const std::filesystem::path& path, unsigned mode) override {
    // chmod follows a link as the last part, unlike set_mode of the no-follow form, which fails
    // there.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return last_err();
    return ok_status();
  }

  Status remove_all(const std::filesystem::path& path) override {
    std::error_code ec;
    // The error_code form reports file system failures through `ec` instead of throwing, and
    // leaves it clear when nothing was there.
    std::filesystem::remove_all(path, ec);
    if (ec) return errno_err(ec.value());
    return ok_status();
  }

  Status sync_dir(const std::filesystem::path& dir) override { return fsync_dir(dir); }

  Result<std::unique_ptr<FileLock>> lock_dir(const std::filesystem::path& dir) override {
    // The parent path of a bare file name such as "state" is empty, and stands for the current
    // folder.
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return last_err();
    return lock_folder(std::move(fd));
  }

  Result<std::unique_ptr<HeldFile>> hold(const std::filesystem::path& path, HeldKind kind) override {
    return hold_at(AT_FDCWD, path.c_str(), kind);
  }

  Result<LockAttempt> try_lock_file(const std::filesystem::path& path, std::string_view note, unsigned mode) override {
    return try_lock_at(AT_FDCWD, path.c_str(), path, note, mode);
  }
};


// Whether `name` in `dir` is a symbolic link (to tell a link in the way from another failure).
bool is_link_at(int dir, const char* name) {
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW the call would describe the link's target and the test could never
  // be true. A failed lookup counts as no link, so callers then keep the error they had.
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One step of a walk: the folder `name` in `dir`, never through a link (ELOOP for one).
Result<UniqueFd> step_into(int dir, const char* name) {
  // O_PATH gives a handle that serves as a starting point for further lookups but not for reading,
  // so a folder that can be entered but not listed can still be passed through.
  UniqueFd next(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (next.get() >= 0) return next;
  // With these flags a link fails with ENOTDIR, just as a plain file in the way does; only a
  // second look tells them apart. errno is saved because that look may change it.
  const int e = errno;
  return errno_err(e == ENOTDIR && is_link_at(dir, name) ? ELOOP : e);
}

// Whether the link `name` in `dir` can only have been put there by root: the link is root's, in
// a folder of root's that nobody else may write to, or a sticky one, where nobody else may take
// root's link away. A system's own links (a home folder kept on another disk, say) are such
// links; a link a user made never is.
bool root_only_link(int dir, const char* name) {
  // Every doubt answers false: a failed lookup, something that is no link, or another owner of the
  // link or the folder leaves the link unfollowed.
  struct stat link {}, folder {};
  if (::fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) || link.st_uid != 0) {
    return false;
  }
  if (::fstat(dir, &folder) != 0 || folder.st_uid != 0) return false;
  // For a folder of root's, 0755 passes since nobody else can write, 0775 fails because of its
  // group, and 1777 passes because the sticky bit keeps others from removing or renaming root's
  // link.
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0;
}

// Walks to the folder `dir` one part at a time with O_NOFOLLOW | O_DIRECTORY, from / (or the
// current folder). A link on the way fails with ELOOP unless only root can have put it there;
// such a link's target is walked the same way in its place. With `make`, a missing folder is made
// (with that mode) and entered.
Result<UniqueFd> walk_no_follow(const std::filesystem::path& dir, std::optional<unsigned> make = std::nullopt) {
  UniqueFd cur(::open(dir.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return last_err();
  const auto relative = dir.relative_path();
  // The parts still to walk, front first; a followed link puts its target's parts back at the
  // front. If "home" in / is root's link to /data/home, walking /home/u goes from [home, u] to
  // [data, home, u] and starts again at /.
  std::deque<std::string> parts(relative.begin(), relative.end());
  int links = 0;
  while (!parts.empty()) {
    const std::string name = std::move(parts.front());
    parts.pop_front();
    if (name.empty() || name == ".") continue;
    auto next = step_into(cur.get(), name.c_str());
    // Only a missing folder is made. EEXIST means somebody else made the name in the meantime, and
    // the second step_into then decides: a folder is entered, a user's link still fails.
    if (!next && make && next.code() == ErrCode::not_found) {
      if (::mkdirat(cur.get(), name.c_str(), static_cast<mode_t>(*make)) != 0 && errno != EEXIST) return last_err();
      next = step_into(cur.get(), name.c_str());
    }
    if (!next && root_only_link(cur.get(), name.c_str())) {
      // Bounds the walk when links lead back to themselves: the 41st link in one walk fails.
      if (++links > 40) return errno_err(ELOOP);  // as the kernel counts
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(cur.get(), name.c_str(), target, sizeof target);
      if (n < 0) return last_err();
      // readlinkat cuts a long target without saying so and adds no terminating zero, so a
      // completely filled buffer is treated as cut.
      if (static_cast<size_t>(n) == sizeof target) return errno_err(ENAMETOOLONG);
      const std::filesystem::path to(std::string(target, static_cast<size_t>(n)));
      const auto inner = to.relative_path();
      parts.insert(parts.begin(), inner.begin(), inner.end());
      // A relative target is read from the folder that holds the link, which `cur` still is; an
      // absolute one starts over from the root.
      if (to.is_absolute()) {
        cur = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (cur.get() < 0) return last_err();
      }
      continue;
    }
    if (!next) return next.failure();
    // From here on the walk depends on the descriptor and not on the name, so renaming or swapping
    // the folder just entered cannot lead it elsewhere.
    cur = std::move(*next);
  }
  return cur;
}

// A path to act on as the no-follow file system does: its folder, held (O_PATH) after a
// resolution that followed no link, and its last part.
struct At {
  // Must stay open for as long as `name` is used, since the name means something only relative to
  // this folder.
  UniqueFd dir;
  std::string name;
};

Result<At> no_follow_at(const std::filesystem::path& path) {
  // "." and ".." are folded in the text, before any link is looked at: "/a/b/../c/" becomes
  // "/a/c/", then "/a/c", and is split into the folder "/a" and the name "c". With the slash left
  // on, the last name would be empty.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) text = ".";
  const std::filesystem::path p(text);
  // The root has no parent to split off, so it is held itself and named "." inside itself.
  if (p == p.root_path()) {  // "/" itself
    auto root = open_folder_no_follow(p);
    if (!root) return root.failure();
    return At{UniqueFd(*root), "."};
  }
  // The last part is not looked at here: it may be missing or be a link, and each caller picks the
  // flags that settle this. A bare name such as "state" gives the folder "." and the name "state".
  auto dir = open_folder_no_follow(p.has_parent_path() ? p.parent_path() : std::filesystem::path("."));
  if (!dir) return dir.failure();
  return At{UniqueFd(*dir), p.filename().string()};
}

// Opens `name` in `dir` for reading or writing with `flags` (O_NOFOLLOW added): only a regular
// file or a folder, never waiting on a FIFO or a device.
Result<UniqueFd> open_plain_at(int dir, const std::string& name, int flags, unsigned mode = 0) {
  // O_NONBLOCK matters for the open alone, where a FIFO without a writer would block a reader. It
  // is taken off again once the descriptor proves to be a regular file or a folder.
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return last_err();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_err();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return err(ErrCode::invalid, "not a regular file");
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Removes `name` in `dir` with everything in it, links removed and never followed.
Status remove_tree_at(int dir, const std::string& name) {
  struct stat st {};
  // Nothing there counts as done, so a tree that somebody else is removing at the same time is no
  // failure.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? ok_status() : last_err();
  if (S_ISDIR(st.st_mode)) {
    // If the folder was swapped for a link since the check above, O_NOFOLLOW makes this open fail
    // and nothing behind the link is touched.
    UniqueFd inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) return last_err();
    // list_names closes the stream and with it the descriptor underneath, so it gets a duplicate;
    // `inner` has to stay open to remove the entries through it.
    const int listed = ::dup(inner.get());
    if (listed < 0) return last_err();
    DIR* d = ::fdopendir(listed);
    if (!d) {
      const int e = errno;
      ::close(listed);
      return errno_err(e);
    }
    // All names are collected before the first removal, so deleting entries cannot disturb the
    // listing.
    auto names = list_names(d);
    if (!names) return names.failure();
    for (const auto& n : *names) {
      // The first failure ends the work and leaves what was not reached yet. Each level of depth
      // keeps one descriptor open while its entries are removed.
      if (auto s = remove_tree_at(inner.get(), n); !s) return s;
    }
    // An entry added after the listing makes this fail, as the folder is then not empty.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_err();
    return ok_status();
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return last_err();
  return ok_status();
}

// The machine's file system, for code that runs as root on paths a user can write: every path is
// resolved without following a link anywhere on it, and each step acts on the descriptor of the
// folder so found. A link on the way fails with ELOOP.
class NoFollowFileOps final : public FileOps {
 public:
  Result<FileInfo> stat(const std::filesystem::path& path) override {
    auto at = no_follow_at(path);
    if (!at) return at.failure();
    struct stat st {};
    if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_err();
    // The parents were resolved by no_follow_at; this covers a link as the last part, which lstat
    // below reports as kind `other` instead.
    if (S_ISLNK(st.st_mode)) return errno_err(ELOOP);
    return info_of(st);
  }

  Result<FileInfo> lstat(const std::filesystem::path& path) override {
    auto at = no_follow_at(path);
    if (!at) return at.failure();
    struct stat st {};
    if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_err();
    return info_of(st);
  }

  Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) override {
    auto fd = open_reading(path);
    if (!fd) return fd.failure();
    return read_whole(fd->get(), max_bytes);
  }

  Result<std::string> read_range(const std::filesystem::path& path, std::uint64_t offset,
                                 std::size_t len) override {
    auto fd = open_reading(path);
    if (!fd) return fd.failure();
    return read_part(fd->get(), offset, len);
  }

  // Its plain absolute form, which the steps here resolve as they resolve the path itself.
  Result<std::filesystem::path> canonical(const std::filesystem::path& path) override {
    if (auto info = lstat(path); !info) return info.failure();
    if (auto info = stat(path); !info) return info.failure();
    // A relative path is put after the current folder and folded as text: in /srv, "a/../b" gives
    // /srv/b. No link is replaced by its target here.
    return std::filesystem::absolute(path).lexically_normal();
  }

  Status create_dirs(const std::filesystem::path& dir, unsigned mode) override {
    // The parent of a bare file name is empty and means the current folder, where nothing needs
    // making.
    if (dir.empty()) return ok_status();
    auto walked = walk_no_follow(dir.lexically_normal(), mode);
    if (!walked) return walked.failure();
    return ok_status();
  }

  Result<std::unique_ptr<WritableFile>> create_exclusive(const std::filesystem::path& path,
                                                         unsigned mode) override {
    auto at = no_follow_at(path);
    if (!at) return at.failure();
    const int fd = ::openat(at->dir.get(), at->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode));
    if (fd < 0) return last_err();
    return std::unique_ptr<WritableFile>(new PosixWritableFile(fd));
  }

  Result<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& path, WriteMode how,
                                                      unsigned mode) override {
    auto at = no_follow_at(path);
    if (!at) return at.failure();
    int flags = O_WRONLY;
    switch (how) {
      case WriteMode::truncate: flags |= O_CREAT | O_TRUNC; break;
      case WriteMode::append: flags |= O_APPEND; break;
      case WriteMode::existing: break;
    }
    auto fd = open_plain_at(at->dir.get(), at->name, flags, mode);
    if (!fd) return fd.failure();
    return std::unique_ptr<WritableFile>(new PosixWritableFile(fd->release()));
  }

  Result<std::unique_ptr<ReadableFile>> open_readable(const std::filesystem::path& path) override {
    auto fd = open_reading(path);
    if (!fd) return fd.failure();
    return std::unique_ptr<ReadableFile>(new PosixReadableFile(fd->release()));
  }

  Status create_dir(const std::filesystem::path& dir, unsigned mode) override {
    auto at = no_follow_at(dir);
    if (!at) return at.failure();
    if (::mkdirat(at->dir.get(), at->name.c_str(), static_cast<mode_t>(mode)) != 0) return last_err();
    return ok_status();
  }

  Result<std::vector<std::string>> list_dir(const std::filesystem::path& dir) override {
    auto fd = open_folder(dir);
    if (!fd) return fd.failure();
    // On success the stream takes the descriptor over, so `fd` must let go of it right after; on
    // failure `fd` still owns it and closes it.
    DIR* d = ::fdopendir(fd->get());
    if (!d) return last_err();
    (void)fd->release();
    return list_names(d);
  }

  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Both folders are held before the rename, so it works on the two folders that were resolved
    // even if their paths change in between.
    auto a = no_follow_at(from);
    if (!a) return a.failure();
    auto b = no_follow_at(to);
    if (!b) return b.failure();
    if (::renameat(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str()) != 0) return last_err();
    return ok_status();
  }

  Status link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    auto a = no_follow_at(from);
    if (!a) return a.failure();
    auto b = no_follow_at(to);
    if (!b) return b.failure();
    // With flags 0 a link as the last part of `from` is not followed: the new name is given to the
    // link itself.
    if (::linkat(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str(), 0) != 0) return last_err();
    return ok_status();
  }

  Status remove(const std::filesystem::path& path) override {
    auto at = no_follow_at(path);
    if (!at) return at.failure();
    if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0) return last_err();
    return ok_status();
  }

  Status set_mode(const std::filesystem::path& path, unsigned mode) override {
    auto at = no_follow_at(path);
    if (!at) return at.failure();
    if (::fchmodat(at->dir.get(), at->name.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0) {
      // The system may answer EOPNOTSUPP for a link's mode. That becomes ELOOP, as for other links
      // in this class, while a real lack of support keeps its own error.
      const int e = errno;
      return errno_err(e == EOPNOTSUPP && is_link_at(at->dir.get(), at->name.c_str()) ? ELOOP : e);
    }
    return ok_status();
  }

  Status remove_all(const std::filesystem::path& path) override {
    auto at = no_follow_at(path);
    // A missing parent means the path cannot exist either, which is already the wanted result;
    // other failures to resolve are reported.
    if (!at) return at.code() == ErrCode::not_found ? ok_status() : Status(at.failure());
    return remove_tree_at(at->dir.get(), at->name);
  }

  Status sync_dir(const std::filesystem::path& dir) override {
    auto fd = open_folder(dir);
    if (!fd) return fd.failure();
    int rc;
    do {
      rc = ::fsync(fd->get());
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? ok_status() : Status(last_err());
  }

  Result<std::unique_ptr<FileLock>> lock_dir(const std::filesystem::path& dir) override {
    auto fd = open_folder(dir);
    if (!fd) return fd.failure();
    return lock_folder(std::move(*fd));
  }

  Result<std::unique_ptr<HeldFile>> hold(const std::filesystem::path& path, HeldKind kind) override {
    auto at = no_follow_at(path);
    if (!at) return at.failure();
    return hold_at(at->dir.get(), at->name.c_str(), kind);
  }

  Result<LockAttempt> try_lock_file(const std::filesystem::path& path, std::string_view note, unsigned mode) override {
    auto at = no_follow_at(path);
    if (!at) return at.failure();
    return try_lock_at(at->dir.get(), at->name.c_str(), path, note, mode);
  }

 private:
  static Result<UniqueFd> open_reading(const std::filesystem::path& path) {
    auto at = no_follow_at(path);
    if (!at) return at.failure();
    return open_plain_at(at->dir.get(), at->name, O_RDONLY);
  }
  // Opens the folder a second time with O_RDONLY, because the O_PATH descriptors of the walk
  // cannot be listed, synced or locked.
  static Result<UniqueFd> open_folder(const std::filesystem::path& dir) {
    auto at = no_follow_at(dir.empty() ? std::filesystem::path(".") : dir);
    if (!at) return at.failure();
    UniqueFd fd(::openat(at->dir.get(), at->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return errno_err(errno == ENOTDIR && is_link_at(at->dir.get(), at->name.c_str()) ? ELOOP : errno);
    return fd;
  }
};
}  // namespace

Err errno_err(int e, std::string_view context) {
  std::string message;
  if (!context.empty()) {
    message.append(context);
    message.append(": ");
  }
  message.append(errno_text(e));
  return err(code_for_errno(e), std::move(message));
}

Result<std::string> read_to_end(ReadableFile& in, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = in.read(buf, sizeof buf);
    if (!n) return n.failure();
    if (*n == 0) return out;
    // Tested before appending, so `out` never grows past the limit. With a limit of 100000, a file
    // of exactly that size passes (65536 + 34464), and one byte more fails. The count starts at
    // the current position of `in`.
    if (out.size() + *n > max_bytes) {
      return err(ErrCode::too_large, "the file is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, *n);
  }
}

Result<std::string> read_exactly(ReadableFile& in, std::uint64_t offset, std::size_t len) {
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return err(ErrCode::invalid, "offset out of range");
  if (auto s = in.seek(offset); !s) return s.failure();
  // The full length is allocated before anything is read, so `len` should be a size the caller has
  // bounded. A `len` of 0 seeks, reads nothing and returns an empty string.
  std::string out(len, '\0');
  std::size_t done = 0;
  // One read may bring less than asked for: with `len` 10, a read of 4 leaves `done` at 4 and the
  // next asks for 6. Only a read of 0 means the file is too short.
  while (done < len) {
    auto n = in.read(out.data() + done, len - done);
    if (!n) return n.failure();
    if (*n == 0) return err(ErrCode::invalid, "the file ends before the range does");
    done += *n;
  }
  return out;
}

Status copy_rest(ReadableFile& in, WritableFile& out, std::size_t piece, const std::function<void(std::size_t)>& moved,
                 bool* read_failed) {
  // `piece` must be above 0: reading into an empty buffer returns 0, which the loop takes for the
  // end of the file.
  std::string buffer(piece, '\0');
  for (;;) {
    auto n = in.read(buffer.data(), buffer.size());
    if (!n) {
      // Set only when the copy fails; after a success it still has the value the caller gave it.
      if (read_failed) *read_failed = true;
      return n.failure();
    }
    if (*n == 0) return ok_status();
    // Only the bytes just read are passed on, as the rest of the buffer may hold an older piece:
    // 10 bytes with a `piece` of 4 are written, and told to `moved`, as 4, 4 and 2.
    if (auto w = out.append(std::string_view(buffer.data(), *n)); !w) {
      if (read_failed) *read_failed = false;
      return w;
    }
    if (moved) moved(*n);
  }
}

FileOps& posix_file_ops() {
  // Built on the first call, which C++ makes safe when several threads arrive at once.
  static PosixFileOps ops;
  return ops;
}

FileOps& no_follow_file_ops() {
  static NoFollowFileOps ops;
  return ops;
}

// Defined here, where held_file.h is included, because a unique_ptr needs the complete HeldFile to
// be able to destroy it.
Result<std::unique_ptr<HeldFile>> ForwardingFileOps::hold(const std::filesystem::path& p, HeldKind kind) {
  return target_.hold(p, kind);
}

Result<int> open_folder_no_follow(const std::filesystem::path& dir, FolderWalk how) {
  if (how == FolderWalk::kernel) {
    // Zeroed because openat2 refuses a call with stray values in fields that its flags do not use,
    // such as a mode without O_CREAT.
    open_how h{};
    h.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    h.resolve = RESOLVE_NO_SYMLINKS;
    // The size tells the kernel which form of the structure the caller knows. RESOLVE_NO_SYMLINKS
    // covers every part of the path, the last one included.
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.empty() ? "." : dir.c_str(), &h, sizeof h);
    if (fd >= 0) return static_cast<int>(fd);
    // A link on the way may be one only root can have made, which the walk follows; a kernel
    // without openat2 (before 5.6), or a sandbox that forbids it, gets the walk's resolution too.
    if (errno != ELOOP && errno != ENOSYS && errno != EPERM) return last_err();
  }
  auto walked = walk_no_follow(dir);
  if (!walked) return walked.failure();
  return walked->release();
}

std::unique_ptr<ReadableFile> borrowed_readable(int fd) {
  return std::unique_ptr<ReadableFile>(new PosixReadableFile(fd, /*owned=*/false));
}

}  // namespace base
