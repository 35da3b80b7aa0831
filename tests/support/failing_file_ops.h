#pragma once
// File steps that fail one chosen step of a replacement, as a crash or a full disk would: the
// machine's steps otherwise. A failed append leaves half the bytes written, like a full disk.
// Hand it to code through a platform::ForwardingEnv's files() or as a base::FileOps.
#include <atomic>
#include <string_view>

#include "base/fs/file_ops.h"

namespace testsupport {

class FailingFileOps : public base::ForwardingFileOps {
 public:
  enum class Step { none, lock, create, append, sync, close, rename, sync_dir };
  static constexpr Step kSteps[] = {Step::none,  Step::lock,   Step::create,  Step::append,
                                    Step::sync,  Step::close,  Step::rename,  Step::sync_dir};

  explicit FailingFileOps(Step step);
  // The step's name, for test messages.
  static std::string_view name(Step step);
  // Whether a replacement through these steps leaves the new content in place.
  static bool replaces(Step step) { return step == Step::none || step == Step::sync_dir; }

  base::Result<std::unique_ptr<base::FileLock>> lock_dir(const std::filesystem::path& dir) override;
  base::Result<std::unique_ptr<base::WritableFile>> create_exclusive(const std::filesystem::path& p,
                                                                     unsigned mode) override;
  base::Status rename(const std::filesystem::path& a, const std::filesystem::path& b) override;
  base::Status sync_dir(const std::filesystem::path& d) override;

  // The step may be changed between calls (from one thread at a time).
  std::atomic<Step> step;
};

}  // namespace testsupport
