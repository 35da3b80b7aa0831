#pragma once
// The parts of an absolute URL that policies look at (scheme, host, port). The authority ends at
// "/", "?", "#" and, for http and https, at "\" (web engines read it so); user info before the
// last "@" is dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct UrlParts {
  std::string scheme;                 // lower case
  std::optional<std::string> host;    // lower case; IPv6 without its brackets
  std::optional<std::uint16_t> port;  // only when written in the URL
};

// Nothing for text that is not an absolute URL or whose port is not a number up to 65535.
std::optional<UrlParts> parse_url(std::string_view url);

// A host that names this machine only: "localhost", 127.0.0.0/8 in dotted form, "::1".
bool is_loopback_host(std::string_view host);

}  // namespace base
