#pragma once
// Reading the Runtime API key from an Authorization header value. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace app {

// The token of an Authorization value "Bearer <token>" (scheme in any case, surrounding blanks
// allowed, nothing after the token); nothing otherwise. Blanks are ASCII white space except the
// vertical tab, which stays part of a token.
std::optional<std::string> parse_bearer(std::string_view header_value);

// True when the value holds nothing but those blanks (the header counts as missing).
bool authorization_blank(std::string_view header_value);

}  // namespace app
