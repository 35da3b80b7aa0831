/*
 * Takes the token out of an Authorization header value by trimming, measuring the first word and
 * checking what follows it.
 */
#include "app/src/runtime/bearer.h"

#include "base/text/strings.h"

namespace app {
namespace {

bool is_space(char c) { return c != '\v' && base::is_ascii_space(c); }

std::string_view trim(std::string_view s) { return base::trim_if(s, is_space); }

}  // namespace

std::optional<std::string> parse_bearer(std::string_view header_value) {
  const std::string_view v = trim(header_value);
  std::size_t ws = 0;
  while (ws < v.size() && !is_space(v[ws])) ++ws;
  // The first word must be six characters with something after it: "Bearer abc" gives ws = 6 and
  // size 10, so the token starts at 7.
  if (ws != 6 || ws >= v.size()) return std::nullopt;
  if (!base::iequals_ascii(v.substr(0, 6), "bearer")) return std::nullopt;
  const std::string_view rest = trim(v.substr(7));
  if (rest.empty()) return std::nullopt;
  // Outer blanks are already gone, so a blank here means a second word, as in "Bearer a b".
  for (char c : rest)
    if (is_space(c)) return std::nullopt;
  return std::string(rest);
}

bool authorization_blank(std::string_view header_value) { return trim(header_value).empty(); }

}  // namespace app
