/*
 * Cuts a request target into undecoded copies and compares the Host header with this machine's
 * loopback names.
 */
#include "base/http/target.h"

#include "base/text/strings.h"

namespace base::http {

Target split_target(std::string_view target) {
  Target t;
  t.path = std::string(target.substr(0, target.find_first_of("?#")));
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    const std::string_view rest = target.substr(q + 1);
    // For "/a?" this stores an empty query, which differs from none.
    t.query = std::string(rest.substr(0, rest.find('#')));
  }
  return t;
}

bool loopback_host_ok(const HeaderList& headers, std::uint16_t port) {
  for (const auto& h : headers) {
    if (!base::iequals_ascii(h.name, "Host")) continue;
    const std::string p = std::to_string(port);
    // Without its port, "localhost" does not match.
    return h.value == "127.0.0.1:" + p || h.value == "localhost:" + p;
  }
  return false;
}

}  // namespace base::http
