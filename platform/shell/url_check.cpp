/*
 * Checks only the form of a URL, first the scheme before the first colon and then every byte,
 * without parsing host or path.
 */
#include "platform/shell/url_check.h"

#include <string>

namespace platform::shell {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

base::Status check_absolute_url(std::string_view url) {
  const auto colon = url.find(':');
  // Empty text has no colon, so the test stops before url[0] is read.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) {
    return base::err("not an absolute URL: " + std::string(url.substr(0, 200)));
  }
  for (char c : url.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return base::err("not an absolute URL: " + std::string(url.substr(0, 200)));
    }
  }
  // Unsigned, because where char is signed, UTF-8 bytes from 0x80 up would be negative and refused
  // as below 0x20.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return base::err("URL holds a control character");
  }
  return base::ok_status();
}

}  // namespace platform::shell
