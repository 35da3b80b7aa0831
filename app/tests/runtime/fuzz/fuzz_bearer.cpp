// libFuzzer target for the Runtime API's key check: the bearer token read from an Authorization
// value, and the constant-time compare that decides whether it is the current key. The input is
// the header value; its two halves are also compared as a token and a key. Besides "no crash, no
// undefined behaviour" it checks on every input:
//  - a token is read only from "bearer" (any case), blanks, the token and optional blanks, and
//    the token itself holds no blank;
//  - a blank value (the header counts as missing) gives no token;
//  - any token without blanks is read back from "Bearer <token>" and from the scheme in another
//    case with other blanks around it;
//  - the compare accepts exactly equal texts: no prefix, no other length, no other byte.
// Build and run: see CMakeLists.txt in this folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "app/src/runtime/bearer.h"
#include "base/text/strings.h"

namespace {

// A broken property stops the run and names its line.
void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "property broken at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

// The blanks of an Authorization value, written out here rather than taken from the reader.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

void check_token_shape(std::string_view value, const std::string& token) {
  check(!token.empty());
  for (const char c : token) check(!blank(c));
  std::size_t b = 0, e = value.size();
  while (b < e && blank(value[b])) ++b;
  while (e > b && blank(value[e - 1])) --e;
  const std::string_view v = value.substr(b, e - b);
  check(v.size() > 6 + token.size());
  check(base::iequals_ascii(v.substr(0, 6), "bearer"));
  check(v.ends_with(token));
  for (const char c : v.substr(6, v.size() - 6 - token.size())) check(blank(c));
}

void check_compare(std::string_view a, std::string_view b) {
  check(base::tokens_equal(a, b) == (a == b));
  check(base::tokens_equal(a, a));
  if (!a.empty()) check(!base::tokens_equal(a, a.substr(0, a.size() - 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);

  const auto token = app::parse_bearer(value);
  if (token) check_token_shape(value, *token);
  if (app::authorization_blank(value)) check(!token);

  // The input without its blanks, as a token the page or a client would send.
  std::string candidate;
  for (const char c : value)
    if (!blank(c)) candidate += c;
  if (!candidate.empty()) {
    check(app::parse_bearer("Bearer " + candidate) == candidate);
    check(app::parse_bearer("\t bEARer\t\t" + candidate + " \r\n") == candidate);
    check(!app::parse_bearer("Bearer" + candidate));  // no blank after the scheme
    check(!app::parse_bearer("Basic " + candidate));
  }

  check_compare(value.substr(0, size / 2), value.substr(size / 2));
  if (token) check_compare(*token, candidate);
  return 0;
}
