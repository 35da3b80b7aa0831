#pragma once
// The file system steps that state files are made of, behind one interface, so that a test can
// fail any single step (a wrapper that forwards every call but one) and check that the file on
// disk is always the old or the new one. `posix_file_ops()` is the machine's; platform::Env
// carries the same operations for the programs.
//
// Errors carry the system's text ("No such file or directory (os error 2)") and the ErrCode for
// the errno (not_found, permission, exists, ...). Every call is thread-safe; none keeps state.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

class HeldFile;  // held_file.h

// What FileOps::hold holds open.
enum class HeldKind { regular, folder };

// Who a file is handed to: a user id, a group id, each left as it is when absent.
struct FileOwner {
  std::optional<unsigned> uid;
  std::optional<unsigned> gid;
  bool operator==(const FileOwner&) const = default;
};

// A file being written, owned by one thread. Closed (without a sync) when destroyed.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `bytes` at the current position (at the end for a file opened to append).
  virtual Status append(std::string_view bytes) = 0;
  virtual Status seek(std::uint64_t offset) = 0;          // the position of the next append
  virtual Status set_length(std::uint64_t length) = 0;    // truncates or extends (sparse)
  virtual Status sync() = 0;  // the file's data on disk (fsync)
  virtual Status close() = 0;
  // On the open file itself (fchmod, fchown), so a path swapped meanwhile changes nothing else.
  virtual Status set_mode(unsigned mode) = 0;  // exactly, the umask does not apply
  virtual Status set_owner(const FileOwner& owner) = 0;
};

// Forwards every call to another file; a test derives from it and fails the call it wants.
class ForwardingWritableFile : public WritableFile {
 public:
  explicit ForwardingWritableFile(std::unique_ptr<WritableFile> target) : file_(std::move(target)) {}
  Status append(std::string_view bytes) override { return file_->append(bytes); }
  Status seek(std::uint64_t offset) override { return file_->seek(offset); }
  Status set_length(std::uint64_t length) override { return file_->set_length(length); }
  Status sync() override { return file_->sync(); }
  Status close() override { return file_->close(); }
  Status set_mode(unsigned mode) override { return file_->set_mode(mode); }
  Status set_owner(const FileOwner& owner) override { return file_->set_owner(owner); }

 protected:
  std::unique_ptr<WritableFile> file_;
};

// A file being read, owned by one thread. Closed when destroyed.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to `n` bytes at the current position into `buf`: the count, 0 at the end of the file.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  virtual Status seek(std::uint64_t offset) = 0;
};

// How open_writable opens a data file (downloads, copies). Never through a symbolic link.
enum class WriteMode {
  truncate,  // created when missing (with the given mode), emptied when present
  append,    // must exist; every append goes to its end
  existing,  // must exist; written where seek() puts it, nothing truncated
};

// An exclusive advisory lock; released when destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// What try_lock_file found: the lock, or (no lock) the text its holder left in the file.
struct LockAttempt {
  std::unique_ptr<FileLock> lock;
  std::string holder_note;
};

struct FileInfo {
  enum class Kind { regular, directory, other };
  Kind kind = Kind::other;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
};

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Metadata, symbolic links followed.
  virtual Result<FileInfo> stat(const std::filesystem::path& path) = 0;
  // Metadata of the path itself: a symbolic link is not followed (its kind is other).
  virtual Result<FileInfo> lstat(const std::filesystem::path& path) = 0;
  // The whole file; fails with too_large when it holds more than `max_bytes`.
  virtual Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) = 0;
  // Exactly `len` bytes at `offset`; a shorter file fails (invalid).
  virtual Result<std::string> read_range(const std::filesystem::path& path, std::uint64_t offset,
                                         std::size_t len) = 0;
  // The absolute path with every link resolved; the path must exist.
  virtual Result<std::filesystem::path> canonical(const std::filesystem::path& path) = 0;
  // Creates `dir` and missing parents; folders this call creates get `mode` (before umask).
  virtual Status create_dirs(const std::filesystem::path& dir, unsigned mode) = 0;
  // A new file that must not exist yet (O_EXCL), never through a link (O_NOFOLLOW).
  virtual Result<std::unique_ptr<WritableFile>> create_exclusive(const std::filesystem::path& path,
                                                                 unsigned mode) = 0;
  // A data file to write (see WriteMode); `mode` applies to a file this call creates (before umask).
  virtual Result<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& path, WriteMode how,
                                                              unsigned mode) = 0;
  // A file to read from its start, symbolic links followed.
  virtual Result<std::unique_ptr<ReadableFile>> open_readable(const std::filesystem::path& path) = 0;
  // One new folder; exists when something is already there (a link included).
  virtual Status create_dir(const std::filesystem::path& dir, unsigned mode) = 0;
  // The names in a folder, without "." and "..", in the order the system lists them.
  virtual Result<std::vector<std::string>> list_dir(const std::filesystem::path& dir) = 0;
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // A second name for a file (link); exists when `to` is already there, which is never replaced.
  virtual Status link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes a file (not a folder); not_found when it was not there.
  virtual Status remove(const std::filesystem::path& path) = 0;
  // Sets the permission bits exactly (chmod, the umask does not apply).
  virtual Status set_mode(const std::filesystem::path& path, unsigned mode) = 0;
  // Removes a file, a link or a folder with everything in it (links are removed, never
  // followed); success when nothing was there.
  virtual Status remove_all(const std::filesystem::path& path) = 0;
  // fsync of a folder, so a rename or link inside it is durable.
  virtual Status sync_dir(const std::filesystem::path& dir) = 0;
  // Blocks until this process holds the exclusive lock of `dir` (flock). Fails when the folder
  // cannot be opened or locked; then nothing is held.
  virtual Result<std::unique_ptr<FileLock>> lock_dir(const std::filesystem::path& dir) = 0;
  // The exclusive lock (flock) of the file at `path`, without waiting. The file is created with
  // `mode` (before umask) when missing, never through a link; once the lock is held its text
  // becomes `note`. The lock lasts until the FileLock goes or the process ends, however it ends;
  // programs this process starts do not inherit it. When another open file holds it, nothing is
  // held and the attempt carries the file's text (its first 4 KiB): the holder's note, empty for a
  // moment after the holder took the lock. Fails when the file cannot be opened or locked.
  virtual Result<LockAttempt> try_lock_file(const std::filesystem::path& path, std::string_view note,
                                            unsigned mode) = 0;
  // A regular file (or a folder) held open to be read, checked and changed through its
  // descriptor (held_file.h): never through a link as its last part, never waiting on a FIFO.
  virtual Result<std::unique_ptr<HeldFile>> hold(const std::filesystem::path& path, HeldKind kind) = 0;
};

// Forwards every step to another FileOps; a test derives from it and overrides the step it fails.
class ForwardingFileOps : public FileOps {
 public:
  explicit ForwardingFileOps(FileOps& target) : target_(target) {}
  Result<FileInfo> stat(const std::filesystem::path& p) override { return target_.stat(p); }
  Result<FileInfo> lstat(const std::filesystem::path& p) override { return target_.lstat(p); }
  Result<std::string> read_file(const std::filesystem::path& p, std::size_t max) override {
    return target_.read_file(p, max);
  }
  Result<std::string> read_range(const std::filesystem::path& p, std::uint64_t off, std::size_t len) override {
    return target_.read_range(p, off, len);
  }
  Result<std::filesystem::path> canonical(const std::filesystem::path& p) override { return target_.canonical(p); }
  Status create_dirs(const std::filesystem::path& d, unsigned mode) override { return target_.create_dirs(d, mode); }
  Result<std::unique_ptr<WritableFile>> create_exclusive(const std::filesystem::path& p, unsigned mode) override {
    return target_.create_exclusive(p, mode);
  }
  Result<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& p, WriteMode how,
                                                      unsigned mode) override {
    return target_.open_writable(p, how, mode);
  }
  Result<std::unique_ptr<ReadableFile>> open_readable(const std::filesystem::path& p) override {
    return target_.open_readable(p);
  }
  Status create_dir(const std::filesystem::path& d, unsigned mode) override { return target_.create_dir(d, mode); }
  Result<std::vector<std::string>> list_dir(const std::filesystem::path& d) override { return target_.list_dir(d); }
  Status rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return target_.rename(a, b);
  }
  Status link(const std::filesystem::path& a, const std::filesystem::path& b) override { return target_.link(a, b); }
  Status remove(const std::filesystem::path& p) override { return target_.remove(p); }
  Status set_mode(const std::filesystem::path& p, unsigned mode) override { return target_.set_mode(p, mode); }
  Status remove_all(const std::filesystem::path& p) override { return target_.remove_all(p); }
  Status sync_dir(const std::filesystem::path& d) override { return target_.sync_dir(d); }
  Result<std::unique_ptr<FileLock>> lock_dir(const std::filesystem::path& d) override { return target_.lock_dir(d); }
  Result<LockAttempt> try_lock_file(const std::filesystem::path& p, std::string_view note, unsigned mode) override {
    return target_.try_lock_file(p, note, mode);
  }
  Result<std::unique_ptr<HeldFile>> hold(const std::filesystem::path& p, HeldKind kind) override;

 protected:
  FileOps& target_;
};

// The machine's file system. Shared; lives as long as the process.
FileOps& posix_file_ops();

// The machine's file system for code that runs as root on paths in folders a user can write
// (where a user can put a link in the place of any folder on the way while the code runs): every
// path is resolved without following a symbolic link a user can have made anywhere on it, and
// each step then acts on the descriptor of the folder so found (openat, mkdirat, renameat, ...).
// A link on the way fails with ELOOP ("Too many levels of symbolic links (os error 40)") unless
// only root can have put it there (root's link in a folder only root may write, or in a sticky
// one: a home folder kept on another disk, say); a link as the last part always fails; files
// are opened only when they are regular files or folders (a FIFO fails with invalid "not a
// regular file" instead of blocking). Shared; lives as long as the process.
FileOps& no_follow_file_ops();

// How open_folder_no_follow resolves: openat2 with RESOLVE_NO_SYMLINKS (falling back to the walk
// on a kernel without it, and for a link on the way), or a walk from / (or the current folder)
// one part at a time with O_NOFOLLOW | O_DIRECTORY, into the target of a link only root can have
// made and nowhere else.
enum class FolderWalk { kernel, walk };

// The folder `dir` held (O_PATH) after a resolution that followed no link a user can have made;
// ELOOP for such a link on the way. The descriptor is the caller's to close.
Result<int> open_folder_no_follow(const std::filesystem::path& dir, FolderWalk how = FolderWalk::kernel);

// A descriptor this process has open (standard input, a pipe) to read from; it stays open when
// the returned file goes away.
std::unique_ptr<ReadableFile> borrowed_readable(int fd);

// The rest of `in`, at most `max_bytes` of it (too_large beyond).
Result<std::string> read_to_end(ReadableFile& in, std::size_t max_bytes);

// Exactly `len` bytes of `in` from `offset` on; a shorter file fails (invalid).
Result<std::string> read_exactly(ReadableFile& in, std::uint64_t offset, std::size_t len);

// What is left of `in` appended to `out`, `piece` bytes at a time; `moved` (when given) hears the
// size of each piece once it is written. A failed read or append ends the copy with its error;
// `read_failed` (when given) says which of the two it was.
Status copy_rest(ReadableFile& in, WritableFile& out, std::size_t piece,
                 const std::function<void(std::size_t)>& moved = {}, bool* read_failed = nullptr);

// An Err for the errno value `e`: its code and the system's text, after `context` and ": " when
// a context is given ("open /x: No such file or directory (os error 2)").
Err errno_err(int e, std::string_view context = {});

}  // namespace base
