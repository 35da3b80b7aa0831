// libFuzzer target for what the page server reads from a request before it answers: the target
// split into path and query, the Host check, percent-decoding, the mapping of a path to a file
// below the web root, and the page token check. The input is a request target, then header
// lines "name: value". Besides "no crash, no undefined behaviour" it checks on every input:
//  - the split keeps the target's bytes: the path is the target up to "?" or "#", the query holds
//    no "#", and a target without "#" is path + "?" + query again;
//  - a decoded text, percent-encoded byte by byte, decodes to itself, and a decoded text is as
//    long as the input less two bytes per escape;
//  - a mapped file lies below the web root: no "." or ".." component, no "._" name, no NUL, the
//    name is its last component, and "top level" means directly in the root;
//  - the Host check and the token check accept only the exact texts, and only in the first
//    header of that name.
// Build and run: see CMakeLists.txt in this folder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include "app/src/server/page_readers.h"
#include "app/src/server/page_text.h"
#include "base/http/target.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace {

constexpr std::uint16_t kPort = 47321;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// A broken property stops the run and names its line.
void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "property broken at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

// The target line, then "name: value" lines (a line without ": " is a name with an empty value).
struct Input {
  std::string target;
  base::http::HeaderList headers;
};

Input split_input(std::string_view data) {
  Input in;
  const std::size_t eol = data.find('\n');
  in.target = std::string(data.substr(0, eol));
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : data.substr(eol + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) {
      in.headers.push_back({std::string(line), std::string()});
    } else {
      in.headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))});
    }
  }
  return in;
}

// The value of the first header named `name` (any ASCII case), written out here on purpose
// rather than through the readers under test.
const std::string* first_header(const base::http::HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (base::iequals_ascii(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string percent_encode_all(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void check_split(std::string_view target) {
  const base::http::Target t = base::http::split_target(target);
  check(target.starts_with(t.path));
  check(t.path.find_first_of("?#") == std::string::npos);
  check(t.query.has_value() == (target.find('?') != std::string_view::npos));
  if (t.query) check(t.query->find('#') == std::string::npos);
  if (target.find('#') == std::string_view::npos) check(t.path + (t.query ? "?" + *t.query : "") == target);
}

void check_decode(std::string_view text) {
  const auto decoded = app::percent_decode(text);
  if (decoded) {
    const std::size_t escapes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '%'));
    check(decoded->size() == text.size() - 2 * escapes);
    const auto again = app::percent_decode(percent_encode_all(*decoded));
    check(again && *again == *decoded);
  }
  // Every byte string survives its own encoding.
  const auto raw = app::percent_decode(percent_encode_all(text));
  check(raw && *raw == text);
}

void check_mapping(std::string_view path) {
  static const std::filesystem::path root = "/srv/quellbrook/web";
  const auto file = app::map_page_path(root, path);
  if (!file) return;
  check(app::percent_decode(path).has_value());
  const std::string text = file->path.string();
  check(text.find('\0') == std::string::npos);
  check(base::is_valid_utf8(text));
  // Component by component: the root first, then at least one plain name.
  auto it = file->path.begin();
  for (const auto& part : root) {
    check(it != file->path.end() && *it == part);
    ++it;
  }
  std::size_t below = 0;
  for (; it != file->path.end(); ++it) {
    const std::string comp = it->string();
    check(!comp.empty() && comp != "." && comp != ".." && !comp.starts_with("._"));
    check(comp.find('/') == std::string::npos);
    ++below;
  }
  check(below >= 1);
  check(file->name == file->path.filename().string());
  check(file->top_level == (below == 1));
  check(file->path.lexically_normal() == file->path);
}

void check_host(const base::http::HeaderList& headers) {
  const std::string* host = first_header(headers, "Host");
  for (const std::uint16_t port : {kPort, std::uint16_t{8088}}) {
    const std::string p = std::to_string(port);
    const bool exact = host && (*host == "127.0.0.1:" + p || *host == "localhost:" + p);
    check(base::http::loopback_host_ok(headers, port) == exact);
  }
}

void check_token(const base::http::HeaderList& headers) {
  const std::string* sent = first_header(headers, "X-QB-Mac-Token");
  check(app::page_token_ok(kToken, headers) == (sent && *sent == kToken));
  // A token the page sent is the right one only for itself (the compare is constant-time, not
  // a prefix or length check).
  if (sent) {
    check(app::page_token_ok(*sent, headers));
    const std::string other = *sent + "0";
    check(!app::page_token_ok(other, headers));
    if (!sent->empty()) check(!app::page_token_ok(std::string_view(*sent).substr(1), headers));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Input in = split_input(text);

  check_split(in.target);
  check_decode(in.target);
  const base::http::Target target = base::http::split_target(in.target);
  check_mapping(target.path);
  check_mapping(text);  // the whole input as one path: newlines and all
  check_host(in.headers);
  check_token(in.headers);
  return 0;
}
