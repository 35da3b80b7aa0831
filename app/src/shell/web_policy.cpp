/*
 * Decides what becomes of the URLs and downloads that the web page asks for: a navigation stays in
 * the window, goes to the desktop through an Opener, or is dropped. on_navigation judges the parts
 * that parse_url yields and passes whatever it turns away to open_externally, which also serves
 * new windows and filters by scheme. Downloads are let through, and a finished one is logged.
 * load_cockpit is separate: it prepares the window and then loads the cockpit page. The functions
 * share no state.
 */
#include "app/src/shell/web_policy.h"

#include <fmt/format.h>

#include "app/src/common/log.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace app {
namespace shell = platform::shell;

// The returned function holds a reference to `env`, so `env` must outlive each copy of it.
Opener desktop_opener(platform::Env& env) {
  return [&env](const std::string& target) { (void)env.open_url(target); };
}

namespace {

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The first `n` characters of outside text, for a log line.
std::string log_prefix(std::string_view text, std::size_t n) {
  return base::utf8_prefix_chars(base::utf8_lossy(text), n);
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i], i == 0)) return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = base::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);

  const bool web_scheme = parts.scheme == "http" || parts.scheme == "https";
  if (web_scheme) {
    // Web engines read any run of slashes and backslashes here as the start of the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
  } else {
    return parts;  // no authority: "data:...", "mailto:...", "about:blank"
  }

  const std::string_view ends = web_scheme ? std::string_view("/?#\\") : std::string_view("/?#");
  std::string_view authority = rest.substr(0, rest.find_first_of(ends));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped: "[::1]:80" gives the host "::1" and the port "80".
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
  parts.host = base::ascii_lower(host);
  if (has_port && !port.empty()) {
    std::uint32_t value = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(ch - '0');
      // Checked after each digit, so `value` cannot pass 655359 and never overflows, however long
      // the port text is.
      if (value > 65535) return std::nullopt;
    }
    parts.port = static_cast<std::uint16_t>(value);
  }
  return parts;
}

bool on_navigation(std::uint16_t page_port, const std::string& url, const Opener& open) {
  if (auto parts = parse_url(url)) {
    const std::string& scheme = parts->scheme;
    if (scheme == "ipc" || scheme == "blob" || scheme == "data" || scheme == "about" ||
        scheme == shell::kAssetScheme) {
      return true;
    }
    // The port must match too, so a page of another local server is not loaded in this window.
    if ((scheme == "http" || scheme == "https") && parts->host &&
        (*parts->host == "127.0.0.1" || *parts->host == "localhost") && parts->port == page_port) {
      return true;
    }
  }
  // Text that does not parse also ends here, where the scheme filter has the last word.
  open_externally(url, open);
  return false;
}

void open_externally(const std::string& url, const Opener& open) {
  const std::string_view u(url);
  // Compares the raw text; other schemes, such as "file:", are dropped without a log line.
  if (!u.starts_with("https://") && !u.starts_with("http://") && !u.starts_with("mailto:")) return;
  logf("open externally: {}", log_prefix(url, 200));
  if (open) open(url);
}

std::string download_destination_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return "None";
  const std::string& bytes = path->native();
  std::string out = "Some(\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A whole UTF-8 sequence is kept; a stray byte is written as \xNN.
    std::size_t len = 0;
    // The shortest valid length is the whole character, since a cut sequence is not valid UTF-8.
    // The bound on `i + n` keeps the test inside the string, so a sequence cut off at the end is
    // written byte by byte.
    for (std::size_t n = 2; n <= 4 && i + n <= bytes.size(); ++n) {
      if (base::is_valid_utf8(std::string_view(bytes).substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len == 0) {
      out += fmt::format("\\x{:02X}", c);
      ++i;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  out += "\")";
  return out;
}

bool on_download(const shell::DownloadEvent& event, const Opener& open) {
  if (event.kind == shell::DownloadEvent::Kind::requested) return true;
  logf("download {} \u2192 {} ({})", log_prefix(event.url, 120),
       download_destination_text(event.destination), event.success ? "ok" : "failed");
  // A relative path is skipped: a bare "a.txt" has an empty parent path.
  if (event.success && event.destination && event.destination->is_absolute() && open) {
    // The desktop has no "reveal this file": the folder holding it is opened instead.
    open(event.destination->parent_path().string());
  }
  return true;
}

void on_new_window(const std::string& url, const Opener& open) { open_externally(url, open); }

void load_cockpit(shell::Window& window, const std::string& cockpit_url) {
  const bool occlusion_off = window.disable_occlusion_detection();
  logf("webkit: window occlusion detection off (page stays active behind other windows): {}",
       occlusion_off);
  // Done before the load, so that the cockpit page starts without these scripts.
  const bool removed = window.remove_injected_scripts();
  const bool loading = window.load_url(cockpit_url).ok();
  // True only when both the removal and the load request succeeded; false does not tell which one
  // failed.
  logf("cockpit loading (injected scripts removed: {})", removed && loading);
}

}  // namespace app
