#pragma once
// Lines of a file or a pipe, read as they come: a line feed ends a line and a carriage return just
// before it is dropped; a last line without a line feed counts too. A line longer than the cap
// is not kept: its bytes are skipped up to its line feed and it is reported as too long, so a
// writer that never ends a line cannot fill memory. One thread.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/file_ops.h"
#include "base/result.h"

namespace base {

class LineReader {
 public:
  LineReader(ReadableFile& in, std::size_t max_line_bytes) : in_(in), max_(max_line_bytes) {}

  struct Line {
    std::string text;        // without its line end; empty when too_long
    bool too_long = false;   // the line held more than the cap
  };

  // The next line; nothing at the end of the input; the read's error when reading failed.
  Result<std::optional<Line>> next();

 private:
  ReadableFile& in_;
  std::size_t max_;
  static constexpr std::size_t kChunk = 64 * 1024;
  std::vector<char> chunk_;  // one read's bytes, allocated once
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool skipping_ = false;    // inside a line that is too long
  bool eof_ = false;
};

}  // namespace base
