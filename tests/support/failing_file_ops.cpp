/*
 * Hands file steps to the POSIX implementation and returns a made-up errno at the one step chosen.
 * Locking, creating, renaming and folder syncing are checked against `step` at each call, while
 * append, sync and close belong to an open file, so create_exclusive wraps each new file in a
 * FailingFile. The wrapper copies the step when it is made: changing `step` later affects the next
 * folder-level call but not files already created.
 */
#include "tests/support/failing_file_ops.h"

#include <cerrno>

namespace testsupport {
namespace {

using Step = FailingFileOps::Step;

class FailingFile : public base::ForwardingWritableFile {
 public:
  FailingFile(std::unique_ptr<base::WritableFile> f, Step s) : ForwardingWritableFile(std::move(f)), step_(s) {}
  base::Status append(std::string_view bytes) override {
    // The half rounds down: 5 bytes leave 2 behind, a single byte leaves none. A later append
    // fails the same way and adds its own half.
    if (step_ == Step::append) {
      (void)file_->append(bytes.substr(0, bytes.size() / 2));  // half written, then the disk is full
      return base::errno_err(ENOSPC);
    }
    return file_->append(bytes);
  }
  base::Status sync() override { return step_ == Step::sync ? base::Status(base::errno_err(EIO)) : file_->sync(); }
  base::Status close() override {
    // The wrapped file is closed first in either case, so the made-up error does not leave it
    // open.
    auto s = file_->close();
    return step_ == Step::close ? base::Status(base::errno_err(EIO)) : s;
  }

 private:
  Step step_;
};

}  // namespace

FailingFileOps::FailingFileOps(Step s) : ForwardingFileOps(base::posix_file_ops()), step(s) {}

std::string_view FailingFileOps::name(Step s) {
  switch (s) {
    case Step::none: return "none";
    case Step::lock: return "lock";
    case Step::create: return "create";
    case Step::append: return "append";
    case Step::sync: return "sync";
    case Step::close: return "close";
    case Step::rename: return "rename";
    case Step::sync_dir: return "sync_dir";
  }
  return "?";
}

base::Result<std::unique_ptr<base::FileLock>> FailingFileOps::lock_dir(const std::filesystem::path& dir) {
  if (step == Step::lock) return base::errno_err(ENOLCK);
  return target_.lock_dir(dir);
}

base::Result<std::unique_ptr<base::WritableFile>> FailingFileOps::create_exclusive(const std::filesystem::path& p,
                                                                                   unsigned mode) {
  if (step == Step::create) return base::errno_err(ENOSPC);
  auto f = target_.create_exclusive(p, mode);
  // A real failure to create goes back unchanged; there is no file to wrap.
  if (!f) return f;
  return std::unique_ptr<base::WritableFile>(new FailingFile(std::move(*f), step));
}

base::Status FailingFileOps::rename(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (step == Step::rename) return base::errno_err(EIO);
  return target_.rename(a, b);
}

base::Status FailingFileOps::sync_dir(const std::filesystem::path& d) {
  if (step == Step::sync_dir) return base::errno_err(EIO);
  return target_.sync_dir(d);
}

}  // namespace testsupport
