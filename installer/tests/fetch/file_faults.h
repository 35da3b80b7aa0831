#pragma once
// File steps for fault tests, the machine's steps otherwise:
//   CrashPoints  stops before every change to the disk and asks a check what a run started after
//                a kill -9 at that instant would find: every state a killed installer can leave
//                behind is looked at, without killing anything;
//   FillingDisk  a disk that fills up: writes fail with a chosen error once their room is used.
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/fs/file_ops.h"
#include "platform/env/forwarding_env.h"

namespace installertest {

class CrashPoints : public base::ForwardingFileOps {
 public:
  // `check` runs before each change, under a lock (segments write from several threads), with the
  // name of the step about to happen.
  explicit CrashPoints(std::function<void(const std::string& step)> check)
      : ForwardingFileOps(base::posix_file_ops()), check_(std::move(check)) {}

  int points() const { return points_; }

  base::Result<std::unique_ptr<base::WritableFile>> create_exclusive(const std::filesystem::path& p,
                                                                     unsigned mode) override {
    at("create " + p.filename().string());
    return wrap(target_.create_exclusive(p, mode));
  }
  base::Result<std::unique_ptr<base::WritableFile>> open_writable(const std::filesystem::path& p, base::WriteMode how,
                                                                  unsigned mode) override {
    at("open " + p.filename().string());
    return wrap(target_.open_writable(p, how, mode));
  }
  base::Status rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    at("rename " + a.filename().string() + " " + b.filename().string());
    return target_.rename(a, b);
  }
  base::Status link(const std::filesystem::path& a, const std::filesystem::path& b) override {
    at("link " + a.filename().string());
    return target_.link(a, b);
  }
  base::Status remove(const std::filesystem::path& p) override {
    at("remove " + p.filename().string());
    return target_.remove(p);
  }

  void at(const std::string& step) {
    std::lock_guard<std::mutex> g(mu_);
    ++points_;
    check_(step);
  }

 private:
  class File : public base::ForwardingWritableFile {
   public:
    File(std::unique_ptr<base::WritableFile> f, CrashPoints& owner) : ForwardingWritableFile(std::move(f)), owner_(owner) {}
    base::Status append(std::string_view bytes) override {
      owner_.at("append");
      return file_->append(bytes);
    }
    base::Status set_length(std::uint64_t n) override {
      owner_.at("set_length");
      return file_->set_length(n);
    }

   private:
    CrashPoints& owner_;
  };

  base::Result<std::unique_ptr<base::WritableFile>> wrap(base::Result<std::unique_ptr<base::WritableFile>> f) {
    if (!f) return f;
    return std::unique_ptr<base::WritableFile>(new File(std::move(*f), *this));
  }

  std::function<void(const std::string&)> check_;
  std::mutex mu_;
  int points_ = 0;
};

// A disk that fills up after `room` bytes: every write after that fails with `errnum` (ENOSPC as
// a full disk does, EROFS as a file system remounted read-only).
class FillingDisk : public base::ForwardingFileOps {
 public:
  explicit FillingDisk(std::uint64_t room, int errnum = ENOSPC)
      : ForwardingFileOps(base::posix_file_ops()), room_(room), errnum_(errnum) {}
  base::Result<std::unique_ptr<base::WritableFile>> create_exclusive(const std::filesystem::path& p, unsigned mode) override {
    return wrap(target_.create_exclusive(p, mode));
  }
  base::Result<std::unique_ptr<base::WritableFile>> open_writable(const std::filesystem::path& p, base::WriteMode how,
                                                                  unsigned mode) override {
    return wrap(target_.open_writable(p, how, mode));
  }

 private:
  struct File : base::ForwardingWritableFile {
    File(std::unique_ptr<base::WritableFile> f, std::atomic<std::uint64_t>& room, int errnum)
        : ForwardingWritableFile(std::move(f)), room_(room), errnum_(errnum) {}
    base::Status append(std::string_view b) override {
      std::uint64_t left = room_.load();
      do {
        if (left < b.size()) return base::errno_err(errnum_);
      } while (!room_.compare_exchange_weak(left, left - b.size()));
      return file_->append(b);
    }
    std::atomic<std::uint64_t>& room_;
    int errnum_;
  };
  base::Result<std::unique_ptr<base::WritableFile>> wrap(base::Result<std::unique_ptr<base::WritableFile>> f) {
    if (!f) return f;
    return std::unique_ptr<base::WritableFile>(new File(std::move(*f), room_, errnum_));
  }
  std::atomic<std::uint64_t> room_;
  int errnum_;
};

// An Env whose files go through `files`.
class FilesEnv : public platform::ForwardingEnv {
 public:
  FilesEnv(platform::Env& target, base::FileOps& files) : ForwardingEnv(target), files_(files) {}
  base::FileOps& files() override { return files_; }

 private:
  base::FileOps& files_;
};

}  // namespace installertest
