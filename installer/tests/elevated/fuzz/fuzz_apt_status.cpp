// apt-get's output lines, read by the administrator helper as root and written back as protocol
// lines: a status line gives a number or null and its text, and the value always writes out.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "installer/src/elevated/apt_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto value = installer::apt_progress(line);
  if (!value) return 0;
  if (!line.starts_with("pmstatus:")) __builtin_trap();
  const auto& progress = (*value)["progress"];
  if (!progress.is_null() && !(progress.is_number() && std::isfinite(progress.get<double>()))) __builtin_trap();
  const std::string text = (*value)["text"].get<std::string>();
  if (!line.ends_with(text)) __builtin_trap();
  (void)value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
