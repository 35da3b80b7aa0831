#include "app/src/common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/fs/atomic_file.h"
#include "base/fs/write_all.h"
#include "base/identity.h"
#include "base/sync/clock.h"

namespace app {
namespace {

constexpr std::uint64_t kRotateAbove = 4 * 1024 * 1024;

struct AppLog {
  int fd = -1;  // -1: no file, lines go to standard error only
};

std::atomic<AppLog*> g_log{nullptr};


}  // namespace

std::filesystem::path log_file_path(const std::filesystem::path& home) {
  return home / "Library" / "Logs" / base::kAppBundleId / "quellbrook.log";
}

void open_log_file() {
  const char* home = std::getenv("HOME");
  if (!home) return;
  const auto path = log_file_path(home);
  if (!base::create_dirs(path.parent_path(), 0777)) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRotateAbove) {
    auto old = path;
    old += ".1";
    ::rename(path.c_str(), old.c_str());
  }
  auto* log = new AppLog;
  log->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  AppLog* expected = nullptr;
  if (!g_log.compare_exchange_strong(expected, log)) {
    if (log->fd >= 0) ::close(log->fd);
    delete log;
  }
}

void log_line(std::string_view message) {
  // One text, one write per destination and no lock: a single write of a line is not split by
  // other threads' lines (O_APPEND for the file; a pipe keeps lines up to 4 KiB whole), and
  // request threads that log at once do not queue behind one another.
  constexpr std::string_view kPrefix = "quellbrook: ";
  const auto secs = base::unix_seconds(std::chrono::system_clock::now());
  std::string line;
  line.reserve(kPrefix.size() + 24 + message.size());
  line.append(kPrefix).append("[").append(std::to_string(secs)).append("] ").append(message).push_back('\n');
  base::write_all(2, line);
  if (AppLog* log = g_log.load(); log && log->fd >= 0) {
    (void)!::write(log->fd, line.data() + kPrefix.size(), line.size() - kPrefix.size());
  }
}

void log_unsynced_folder(const std::filesystem::path& file, const base::Replaced& replaced) {
  if (!replaced.folder_sync_error) return;
  logf("WARNING: {} was saved, but its folder could not be synced to disk: {}", file.string(),
       *replaced.folder_sync_error);
}

}  // namespace app
