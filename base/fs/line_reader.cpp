#include "base/fs/line_reader.h"

namespace base {

Result<std::optional<LineReader::Line>> LineReader::next() {
  // The line held in `text` (its line feed gone), judged against the cap.
  const auto take = [this](std::string text) {
    Line line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (skipping_ || text.size() > max_) {
      line.too_long = true;
    } else {
      line.text = std::move(text);
    }
    skipping_ = false;
    return std::optional<Line>(std::move(line));
  };
  for (;;) {
    if (const std::size_t nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
      std::string text = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      return take(std::move(text));
    }
    // No line feed yet. A line already over the cap (a closing carriage return aside) is dropped
    // as it comes and only remembered as too long.
    if (buffer_.size() > max_ + 1) {
      skipping_ = true;
      buffer_.clear();
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty() && !skipping_) return std::optional<Line>();
      std::string text = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return take(std::move(text));
    }
    if (chunk_.empty()) chunk_.resize(kChunk);
    auto n = in_.read(chunk_.data(), chunk_.size());
    if (!n) return n.failure();
    if (*n == 0) eof_ = true;
    buffer_.append(chunk_.data(), *n);
  }
}

}  // namespace base
