/*
 * Decides what the web view may load and passes other links to the desktop through an Opener. A
 * navigation is sorted first by its scheme and then, for http(s), by its parsed host and port;
 * what is refused goes to open_externally(), which filters again by prefix before opening. New
 * windows take that second path directly. Download events are logged with an escaped path, and
 * load_cockpit() prepares the window and starts the page.
 */
#include "app/src/native/web_policy.h"

#include <fmt/format.h>

#include "app/src/common/log.h"
#include "base/http/client.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace app {
namespace shell = platform::shell;

Opener desktop_opener(platform::Env& env) {
  // The lambda keeps a reference, so `env` must live as long as any copy of the opener.
  return [&env](const std::string& target) { (void)env.open_url(target); };
}

namespace {

// The first `n` characters of outside text, for a log line.
std::string log_prefix(std::string_view text, std::size_t n) {
  // The text is made valid UTF-8 first, so that the cut counts characters and does not split one.
  return base::utf8_prefix_chars(base::utf8_lossy(text), n);
}

// The scheme of an absolute URL in lower case: the text before the first ":" when it is a
// letter followed by letters, digits, "+", "-" and ".". Nothing otherwise.
std::optional<std::string> url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Digits and signs are accepted only after the first character: "a1:x" has the scheme "a1",
    // "1a:x" has none, and a path such as "/a:b" fails at its slash.
    if (!alpha && (i == 0 || !other)) return std::nullopt;
  }
  return base::ascii_lower(url.substr(0, colon));
}

// http(s) to 127.0.0.1 or localhost on `page_port`, the port written out.
bool is_page_origin(std::uint16_t page_port, const std::string& url) {
  if (!base::http::is_loopback_url(url)) return false;
  const auto origin = base::http::url_origin(url);
  return origin && (origin->host == "127.0.0.1" || origin->host == "localhost") && origin->port == page_port;
}

}  // namespace

bool on_navigation(std::uint16_t page_port, const std::string& url, const Opener& open) {
  if (const auto scheme = url_scheme(url)) {
    // These schemes pass on their name alone; the rest of the URL is not looked at.
    if (*scheme == "ipc" || *scheme == "blob" || *scheme == "data" || *scheme == "about" ||
        *scheme == shell::kAssetScheme) {
      return true;
    }
    if ((*scheme == "http" || *scheme == "https") && is_page_origin(page_port, url)) return true;
  }
  // Reached by URLs without a scheme too. Refusing a URL does not mean it opens: a "file:" link is
  // refused here and then dropped by open_externally().
  open_externally(url, open);
  return false;
}

void open_externally(const std::string& url, const Opener& open) {
  const std::string_view u(url);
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
    // Unsigned, because a plain char may be signed and bytes from 0x80 up would then compare as
    // less than 0x80.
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
    // Tries the shortest length first, so exactly one character is taken. For a three-byte
    // character, two bytes are an incomplete sequence and fail, then three succeed. The bound on i
    // + n keeps a sequence cut off at the end from being read past it.
    for (std::size_t n = 2; n <= 4 && i + n <= bytes.size(); ++n) {
      if (base::is_valid_utf8(std::string_view(bytes).substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len == 0) {
      // Only one byte is skipped, so a valid character right after a stray one is still
      // recognised.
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
  // Allowed without a log line; every other kind of event is handled below as a finished download.
  if (event.kind == shell::DownloadEvent::Kind::requested) return true;
  logf("download {} \u2192 {} ({})", log_prefix(event.url, 120),
       download_destination_text(event.destination), event.success ? "ok" : "failed");
  // An absolute path is required because a bare "report.pdf" has an empty parent, which would
  // leave no folder to open.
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
  // Done before the load starts, so that the scripts are gone by the time the cockpit is
  // requested.
  const bool removed = window.remove_injected_scripts();
  const bool loading = window.load_url(cockpit_url).ok();
  // False here can mean that either the removal or the load failed.
  logf("cockpit loading (injected scripts removed: {})", removed && loading);
}

}  // namespace app
