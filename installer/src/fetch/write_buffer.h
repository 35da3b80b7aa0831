#pragma once
// The 1 MiB write buffer of a transfer: pieces of the answer are gathered and written in blocks
// of at least 1 MiB (the last one may be smaller), never piece by piece. One thread.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/fs/file_ops.h"
#include "base/result.h"

namespace installer {

inline constexpr std::size_t kWriteBuffer = 1024 * 1024;

class WriteBuffer {
 public:
  explicit WriteBuffer(std::unique_ptr<base::WritableFile> file) : file_(std::move(file)) {
    buf_.reserve(kWriteBuffer + 256 * 1024);
  }
  // Gathers `bytes`; once 1 MiB or more waits, writes all of it. The count written (0 or the
  // whole buffer), or the write's failure.
  base::Result<std::size_t> add(std::string_view bytes) {
    buf_.append(bytes);
    if (buf_.size() < kWriteBuffer) return std::size_t{0};
    return drain();
  }
  // Writes whatever waits; the count written.
  base::Result<std::size_t> drain() {
    const std::size_t n = buf_.size();
    if (n == 0) return std::size_t{0};
    if (auto s = file_->append(buf_); !s) return s.failure();
    buf_.clear();
    return n;
  }
  std::size_t pending() const { return buf_.size(); }
  base::WritableFile& file() { return *file_; }

 private:
  std::unique_ptr<base::WritableFile> file_;
  std::string buf_;
};

}  // namespace installer
