#pragma once
// What both transfers (one stream, a segment) share on the calling thread of an HTTP call: the
// 1 MiB write buffer, and the sink that keeps the transfer's own failure beside the client's and
// holds every redirect hop to the download's URL rules (paths/source_rules.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_ops.h"
#include "base/http/client.h"
#include "base/result.h"
#include "installer/src/paths/source_rules.h"
#include "installer/src/paths/source_url.h"

namespace installer {

inline constexpr std::size_t kWriteBuffer = 1024 * 1024;

// Whether another attempt could mend a transfer's failure. Not: a cancel, a full disk
// (no_space), a file that may not be written or a URL that may not be asked (permission,
// unsupported), a file of another size than the one expected (too_large).
inline bool worth_retrying(const base::Err& e) {
  switch (e.code) {
    case base::ErrCode::cancelled:
    case base::ErrCode::no_space:
    case base::ErrCode::permission:
    case base::ErrCode::unsupported:
    case base::ErrCode::too_large: return false;
    default: return true;
  }
}

// "size mismatch: the server's file has {got} bytes, expected {want}" (too_large).
inline base::Err size_mismatch(std::uint64_t got, std::uint64_t want) {
  return base::err(base::ErrCode::too_large, "size mismatch: the server's file has " + std::to_string(got) +
                                                 " bytes, expected " + std::to_string(want));
}

// Pieces of the answer are gathered and written in blocks of at least 1 MiB (the last one may be
// smaller), never piece by piece. One thread.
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

// A transfer's sink: a failure of its own (a status, a file step, a cancel, a redirect hop that
// may not be asked) stops the call and is kept here; the file is written through `out` once the
// head said where.
class TransferSink : public RuledSink {
 public:
  explicit TransferSink(bool checksummed) : RuledSink(checksummed) {}

  // The outcome of a call to `url` that failed: this sink's own failure, else "cancelled" for a
  // cancel, else the client's text after "GET {url}: " (no answer yet) or "read {url}: ".
  base::Err failure_of(const base::Status& call, const std::string& url) const {
    if (failure) return *failure;
    if (call.code() == base::ErrCode::cancelled) return base::err(base::ErrCode::cancelled, "cancelled");
    return base::err(call.code(), (head_seen ? "read " : "GET ") + url + ": " + call.error());
  }

  // Why the bytes of a partial answer may not join bytes held of the version `held`, or nothing
  // when they may: the answer names that version again (a server may ignore If-Range), or a
  // SHA-256 will catch a mix. "GET {url}: the file changed on the server", or "GET {url}: the
  // answer does not name the version of the bytes held", with `code`.
  std::optional<base::Err> refuse_join(const base::http::ResponseHead& head, const std::string& held,
                                       const std::string& url, base::ErrCode code) const {
    switch (answer_version(head, held)) {
      case AnswerVersion::same: return std::nullopt;
      case AnswerVersion::other: return base::err(code, "GET " + url + ": the file changed on the server");
      case AnswerVersion::unnamed: break;
    }
    if (checksummed()) return std::nullopt;
    return base::err(code, "GET " + url + ": the answer does not name the version of the bytes held");
  }

  std::optional<WriteBuffer> out;
  bool head_seen = false;
};

}  // namespace installer
