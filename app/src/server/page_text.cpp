#include "app/src/server/page_text.h"

#include <array>
#include <utility>

#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace app {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string inject_page_meta(std::string_view html, std::string_view block) {
  const std::size_t at = html.find(kPageMetaPlaceholder);
  if (at == std::string_view::npos) return std::string(html);
  std::string out;
  out.reserve(html.size() + block.size());
  out.append(html.substr(0, at));
  out.append(block);
  out.append(html.substr(at + kPageMetaPlaceholder.size()));
  return out;
}

std::string_view page_mime_type(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kTypes{{
      {"js", "text/javascript; charset=utf-8"},     {"mjs", "text/javascript; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},          {"txt", "text/plain; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},          {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},           {"map", "application/json; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},  {"jsonl", "application/x-ndjson; charset=utf-8"},
      {"ndjson", "application/x-ndjson; charset=utf-8"}, {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},                     {"png", "image/png"},
      {"gif", "image/gif"},                         {"webp", "image/webp"},
      {"jpg", "image/jpeg"},                        {"jpeg", "image/jpeg"},
      {"ico", "image/x-icon"},                      {"ttf", "font/ttf"},
      {"otf", "font/otf"},                          {"woff", "font/woff"},
      {"woff2", "font/woff2"},                      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},                         {"mp4", "video/mp4"},
      {"zip", "application/zip"},                   {"", "application/octet-stream"},
  }};
  const std::size_t dot = file_name.rfind('.');
  // No extension: no dot, or the only dot starts the name (".htaccess").
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = base::ascii_lower(file_name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (!e.empty() && e == ext) return type;
  }
  return "application/octet-stream";
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool page_host_ok(const base::http::HeaderList& headers, std::uint16_t port) {
  for (const auto& h : headers) {
    if (!base::iequals_ascii(h.name, "Host")) continue;
    const std::string p = std::to_string(port);
    return h.value == "127.0.0.1:" + p || h.value == "localhost:" + p;
  }
  return false;
}

PageTarget split_page_target(std::string_view target) {
  PageTarget t;
  t.path = std::string(target.substr(0, target.find_first_of("?#")));
  const std::size_t q = target.find('?');
  if (q != std::string_view::npos) {
    const std::string_view rest = target.substr(q + 1);
    t.query = std::string(rest.substr(0, rest.find('#')));
  }
  return t;
}

std::optional<PageFile> map_page_path(const std::filesystem::path& web_root, std::string_view path) {
  auto decoded = percent_decode(path);
  // A NUL byte would cut the name short at the file call, so such a path names no file.
  if (!decoded || !base::is_valid_utf8(*decoded) || decoded->find('\0') != std::string::npos) return std::nullopt;
  std::string_view rest = *decoded;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) rest = "index.html";

  PageFile file;
  file.path = web_root;
  std::size_t count = 0;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (comp.empty() || comp == ".") continue;
    if (comp == ".." || comp.substr(0, 2) == "._") return std::nullopt;
    file.path /= std::string(comp);
    file.name = std::string(comp);
    ++count;
  }
  if (count == 0) return std::nullopt;  // only separators and dots: a folder
  file.top_level = count == 1;
  return file;
}

}  // namespace app
