// What the administrator helper reads as root from whoever feeds it: serve-mode lines (any bytes,
// any length, any UTF-8) and the tasks in them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs/line_reader.h"
#include "base/text/utf8.h"
#include "installer/src/elevated/task.h"

namespace {

// The input handed over in pieces of varying size, as a pipe would.
class Pieces final : public base::ReadableFile {
 public:
  explicit Pieces(std::string_view bytes) : bytes_(bytes) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    const std::size_t piece = std::min({n, bytes_.size(), std::size_t{1} + (turn_++ * 7) % 97});
    std::copy_n(bytes_.data(), piece, buf);
    bytes_.remove_prefix(piece);
    return piece;
  }
  base::Status seek(std::uint64_t) override { return base::ok_status(); }

 private:
  std::string_view bytes_;
  std::size_t turn_ = 0;
};

constexpr std::size_t kCap = 512;  // small, so that lines over the cap are met

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Pieces in(input);
  base::LineReader lines(in, kCap);
  std::size_t seen = 0;
  for (;;) {
    auto line = lines.next();
    if (!line) __builtin_trap();  // reading memory never fails
    if (!*line) break;
    if (++seen > size + 1) __builtin_trap();  // every line ends somewhere in the input
    const auto& l = **line;
    if (l.too_long) {
      if (!l.text.empty()) __builtin_trap();
      continue;
    }
    if (l.text.size() > kCap || l.text.find('\n') != std::string::npos) __builtin_trap();
    if (!base::is_valid_utf8(l.text)) continue;
    auto task = installer::read_task(l.text);
    if (!task) continue;
    // The client's form of a task the helper took reads back the same.
    const std::string written = installer::write_task_json(*task);
    auto again = installer::read_task(written);
    if (!again || !(*again == *task)) __builtin_trap();
  }
  return 0;
}
