/*
 * Splits a URL into scheme, host and port, and tells whether a host names the local machine.
 * `parse_url` works left to right, narrowing one view from the scheme to the authority and then to
 * host and port; path, query and fragment are dropped. Its host comes out in lower case and
 * without brackets, the form in which `is_loopback_host` expects "::1". Neither function resolves
 * names.
 */
#include "base/text/url.h"

#include "base/text/strings.h"

namespace base {
namespace {

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  const auto colon = url.find(':');
  // A text without a scheme, such as "example.com/a", is refused rather than completed.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i], i == 0)) return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);

  const bool special = parts.scheme == "http" || parts.scheme == "https";
  if (special) {
    // Web engines read any run of slashes and backslashes here as the start of the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
  } else {
    return parts;  // no authority: "data:...", "mailto:...", "about:blank"
  }

  const std::string_view ends = special ? std::string_view("/?#\\") : std::string_view("/?#");
  std::string_view authority = rest.substr(0, rest.find_first_of(ends));
  // Takes the last "@", so all user information goes, even if it contains an "@" itself:
  // "x@y@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // A bracketed address holds colons of its own, so it is handled before the search for a port:
  // "[::1]:8080" gives "::1" and "8080". After the bracket only a port may follow.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
  } else if (const auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    has_port = true;
  }
  parts.host = ascii_lower(host);
  if (has_port && !port.empty()) {
    std::uint32_t value = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(ch - '0');
      // Checking after each digit keeps `value` at 655359 or less, so a long run of digits can't
      // overflow it.
      if (value > 65535) return std::nullopt;
    }
    parts.port = static_cast<std::uint16_t>(value);
  }
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (iequals_ascii(host, "localhost") || host == "::1") return true;
  // Four dotted decimal parts, the first 127.
  int parts = 0;
  std::size_t pos = 0;
  // The `<=` lets a trailing dot count: "127.0.0.1." leaves one empty part at the end and is
  // refused. Without it, `pos` ends one past the size and stops the loop.
  while (pos <= host.size()) {
    std::size_t dot = host.find('.', pos);
    if (dot == std::string_view::npos) dot = host.size();
    const auto part = host.substr(pos, dot - pos);
    if (part.empty() || part.size() > 3) return false;
    const auto value = parse_u64_decimal(part);
    // `parse_u64_decimal` accepts a leading "+", which has no place in an address, so it is
    // excluded here.
    if (!value || *value > 255 || part.front() == '+') return false;
    if (parts == 0 && *value != 127) return false;
    ++parts;
    pos = dot + 1;
  }
  // Short forms such as "127.1" have too few parts and do not count.
  return parts == 4;
}

}  // namespace base
