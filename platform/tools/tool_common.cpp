#include "platform/tools/tool_common.h"

#include <cstdio>
#include <cstring>

namespace platform::tools::detail {

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int fail(std::string_view tool, std::string_view message, int code) {
  print_err(std::string(tool) + ": " + std::string(message) + "\n");
  return code;
}

std::string errno_message(int e) {
  char buf[256];
  return ::strerror_r(e, buf, sizeof buf);  // the GNU form returns the text
}

}  // namespace platform::tools::detail
