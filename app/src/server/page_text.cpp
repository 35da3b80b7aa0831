/*
 * Turns a request path into a file below the web root and puts the meta block into the page's
 * HTML. A path goes through percent_decode first, then map_page_path checks the decoded bytes and
 * walks them component by component. Only text is worked on here, so whether the file exists is
 * for the caller to find out.
 */
#include "app/src/server/page_text.h"

#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace app {

std::string html_escape(std::string_view text) { return base::html_escape(text); }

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

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 gives nothing, while
    // "%41" has size 3 and becomes "A".
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = base::hex_digit_value(s[i + 1]);
    const int lo = base::hex_digit_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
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
    // Splitting comes after decoding, so "%2F" separates components like "/" and "%2e%2e" is
    // caught as "..".
    const std::size_t slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (comp.empty() || comp == ".") continue;
    if (comp == ".." || comp.substr(0, 2) == "._") return std::nullopt;
    // A component holds no "/", so the append cannot start over from an absolute path and drop the
    // web root.
    file.path /= std::string(comp);
    file.name = std::string(comp);
    ++count;
  }
  if (count == 0) return std::nullopt;  // only separators and dots: a folder
  file.top_level = count == 1;
  return file;
}

}  // namespace app
