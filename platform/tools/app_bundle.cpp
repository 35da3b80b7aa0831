/*
 * Resolves a bundle folder to the program it runs, and matches running processes back to bundles
 * by their executable path. The first job scans Info.plist as plain text, without an XML parser,
 * and checks the name it finds before joining it to Contents/MacOS. The second job walks /proc
 * once per call and lets a predicate decide which executables count. The process ids returned are
 * a snapshot: a process may end before the caller uses its id, which process_ended can tell.
 */
#include "platform/tools/app_bundle.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/fs/atomic_file.h"

namespace platform::tools {
namespace {

namespace fs = std::filesystem;

// Moves i past whitespace and XML comments in any mix. An unterminated comment moves i to the end
// of the text, where the caller's tests for a tag then fail.
void skip_blanks(std::string_view s, std::size_t& i) {
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (s.substr(i).starts_with("<!--")) {
      const auto end = s.find("-->", i + 4);
      if (end == std::string_view::npos) {
        i = s.size();
        return;
      }
      i = end + 3;
      continue;
    }
    return;
  }
}

// A single pass that never rescans its own output, so "&amp;lt;" becomes "&lt;" and not "<". An
// ampersand that starts none of the five names is copied unchanged.
std::string decode_entities(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [name, c] : kEntities) {
        if (s.substr(i).starts_with(name)) {
          out.push_back(c);
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  return out;
}

bool is_executable_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program of each process of this user that `match` accepts.
std::vector<int> scan_processes(const std::function<bool(const fs::path&)>& match) {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // /proc also holds entries such as "self" and "meminfo"; only a name that is a whole positive
    // number is a process.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    struct stat st;
    // The stat can fail because the process ended after readdir listed it, so it is skipped and
    // not treated as an error.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    std::error_code ec;
    std::string exe = fs::read_symlink(dir + "/exe", ec).string();
    if (ec) continue;  // a kernel thread, a zombie, or gone
    // A program replaced on disk after it started still counts as that program.
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    if (match(exe)) out.push_back(static_cast<int>(pid));
  }
  ::closedir(proc);
  return out;
}

}  // namespace

std::optional<std::string> plist_bundle_executable(std::string_view plist) {
  constexpr std::string_view kKey = "<key>CFBundleExecutable</key>";
  const auto at = plist.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kKey.size();
  skip_blanks(plist, i);
  // An empty element yields an empty string, not nullopt. bundle_executable rejects the empty
  // string, but answers nullopt by searching the folder.
  if (plist.substr(i).starts_with("<string/>")) return std::string();
  if (!plist.substr(i).starts_with("<string>")) return std::nullopt;
  i += 8;
  const auto close = plist.find("</string>", i);
  if (close == std::string_view::npos) return std::nullopt;
  return decode_entities(plist.substr(i, close - i));
}

base::Result<fs::path> bundle_executable(const fs::path& bundle) {
  const fs::path macos = bundle / "Contents" / "MacOS";
  auto plist = base::read_file(bundle / "Contents" / "Info.plist");
  if (plist.ok()) {
    if (auto name = plist_bundle_executable(*plist)) {
      // The test runs on the decoded name, just as it will be joined to the path. Once the list
      // names a program, a bad or missing one is final and the folder search below is not tried.
      if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
        return base::err("its Info.plist names no usable executable");
      const fs::path exe = macos / *name;
      if (!is_executable_file(exe)) return base::err("its executable is missing");
      return exe;
    }
  }
  std::vector<fs::path> found;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing; the loop then
  // finds nothing and the result is the "missing" error.
  for (fs::directory_iterator it(macos, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_executable_file(it->path())) found.push_back(it->path());
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) return base::err("its executable is missing");
  return base::err("it holds several executables and no Info.plist names one");
}

std::vector<fs::path> application_folders(std::string_view home, std::string_view sandbox) {
  std::vector<fs::path> out;
  if (!sandbox.empty()) out.push_back(fs::path(sandbox) / "home" / "Applications");
  out.emplace_back("/Applications");
  if (!home.empty()) out.push_back(fs::path(home) / "Applications");
  return out;
}

std::vector<int> processes_of_app(std::string_view app_name) {
  const std::string bundle = std::string(app_name) + ".app";
  // Peels the path from the right: /Applications/Foo.app/Contents/MacOS/foo gives "MacOS",
  // "Contents", then "Foo.app". A helper in a deeper folder of the bundle does not match.
  return scan_processes([&](const fs::path& exe) {
    const fs::path macos = exe.parent_path();
    const fs::path contents = macos.parent_path();
    return macos.filename() == "MacOS" && contents.filename() == "Contents" &&
           contents.parent_path().filename() == bundle;
  });
}

std::vector<int> processes_running(const fs::path& executable) {
  // The /proc link holds a resolved path and the comparison is exact, so a path through a symlink
  // would match nothing.
  return scan_processes([&](const fs::path& exe) { return exe == executable; });
}

bool process_ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // The command name sits in parentheses and may itself hold spaces or ")", so the last ")" is the
  // one to trust. In "42 (a) b) S 1" the state "S" is two characters after it.
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  const char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace platform::tools
