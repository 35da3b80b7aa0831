#pragma once
// The main window shows one thing, the cockpit from the app's own page server. Its navigation
// policy lets the web view load only that origin and a few local schemes and hands every other
// link to the desktop; new windows go the same way; downloads are logged and their folder shown.
// The handlers run on the main thread; the desktop's opener is started, never waited for.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env/env.h"
#include "platform/shell/shell.h"

namespace app {

// Hands a URL or a folder to the desktop's opener without waiting. Tests record instead.
using Opener = std::function<void(const std::string& target)>;
// The Env's URL opener (xdg-open on this machine); a failure to start it is ignored. `env`
// outlives the opener.
Opener desktop_opener(platform::Env& env);

// True to let the web view load `url`: "ipc", "blob", "data", "about" and the shell's asset
// scheme; http(s) to 127.0.0.1 or localhost with the page port written out, as the HTTP client
// reads the URL (base::http::url_origin; a user part or a backslash is never the page). Anything
// else is opened externally and refused.
bool on_navigation(std::uint16_t page_port, const std::string& url, const Opener& open);

// Opens https://, http:// and mailto: URLs (exact prefixes) with the desktop and logs
// "open externally: <first 200 characters>"; anything else is dropped silently.
void open_externally(const std::string& url, const Opener& open);

// Downloads are always allowed (true). A finished one is logged; when it succeeded and its path
// is known, the folder holding it is opened.
bool on_download(const platform::shell::DownloadEvent& event, const Opener& open);

// A new-window request: the URL is opened externally; the shell never opens the window.
void on_new_window(const std::string& url, const Opener& open);

// The download line's destination: None, or Some("<path>") with quotes, backslashes and control
// characters escaped (and bytes that are not UTF-8 written as \xNN).
std::string download_destination_text(const std::optional<std::filesystem::path>& path);

// Runs once on the main thread: keeps the page active behind other windows where the engine
// allows it, removes the shell's injected page scripts and loads the cockpit; logs both steps.
void load_cockpit(platform::shell::Window& window, const std::string& cockpit_url);

}  // namespace app
