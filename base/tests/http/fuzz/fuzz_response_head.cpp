// The answer heads a download reads from any server it is sent to: Content-Length,
// Content-Range (and a 416's length) and Accept-Ranges are read strictly or not at all, and
// what is read is consistent.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  base::http::ResponseHead head;
  head.status = 206;
  // One header per line, "Name: value" (names as given, so the first of a name counts).
  while (!input.empty()) {
    const auto nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
  }
  if (const auto range = head.content_range()) {
    if (range->last < range->first) __builtin_trap();
    if (range->complete && *range->complete <= range->last) __builtin_trap();
  }
  (void)head.content_length();
  (void)head.unsatisfied_range_length();
  (void)head.accepts_byte_ranges();
  return 0;
}
