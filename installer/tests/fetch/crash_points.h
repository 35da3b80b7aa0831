#pragma once
// File steps that stop before every change they make to the disk and ask a check what a run
// started after a kill -9 at that instant would find: every state a killed installer can leave
// behind is looked at, without killing anything. The machine's steps otherwise.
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

// An Env whose files go through `files`.
class FilesEnv : public platform::ForwardingEnv {
 public:
  FilesEnv(platform::Env& target, base::FileOps& files) : ForwardingEnv(target), files_(files) {}
  base::FileOps& files() override { return files_; }

 private:
  base::FileOps& files_;
};

}  // namespace installertest
