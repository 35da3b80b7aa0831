#include "app/src/common/log.h"

#include <atomic>
#include <mutex>
#include <string>

#include "base/fs/atomic_file.h"
#include "base/fs/write_all.h"
#include "base/identity.h"
#include "base/sync/clock.h"
#include "base/text/utf8.h"

namespace app {
namespace {

constexpr std::uint64_t kRotateAbove = 4 * 1024 * 1024;

struct AppLog {
  std::unique_ptr<base::WritableFile> file;  // none: lines go to standard error only
};

std::atomic<AppLog*> g_log{nullptr};


}  // namespace

std::filesystem::path log_file_path(const std::filesystem::path& home) {
  return home / "Library" / "Logs" / base::kAppBundleId / "quellbrook.log";
}

void open_log_file(platform::Env& env) {
  const auto home = env.env_var("HOME");
  if (!home) return;
  base::FileOps& files = env.files();
  const auto path = log_file_path(*home);
  if (!files.create_dirs(path.parent_path(), 0777)) return;
  if (auto info = files.stat(path); info && info->size > kRotateAbove) {
    auto old = path;
    old += ".1";
    (void)files.rename(path, old);
  }
  auto log = std::make_unique<AppLog>();
  // Made when missing (it may exist already: either way it is then appended to).
  if (auto made = files.create_exclusive(path, 0666)) (void)(*made)->close();
  if (auto opened = files.open_writable(path, base::WriteMode::append, 0666)) log->file = std::move(*opened);
  AppLog* expected = nullptr;
  if (g_log.compare_exchange_strong(expected, log.get())) (void)log.release();  // lives as long as the process
}

void log_line(std::string_view message) {
  // One text, one write per destination and no lock: a single write of a line is not split by
  // other threads' lines (O_APPEND for the file; a pipe keeps lines up to 4 KiB whole), and
  // request threads that log at once do not queue behind one another.
  constexpr std::string_view kPrefix = "quellbrook: ";
  const auto secs = base::unix_seconds(std::chrono::system_clock::now());
  // Texts from outside (a request target, a header) may hold bytes that are not UTF-8: the log
  // shows them as \xNN rather than pass them on raw.
  std::string escaped;
  if (!base::is_valid_utf8(message)) message = escaped = base::escape_invalid_utf8(message);
  std::string line;
  line.reserve(kPrefix.size() + 24 + message.size());
  line.append(kPrefix).append("[").append(std::to_string(secs)).append("] ").append(message).push_back('\n');
  base::write_all(2, line);
  if (AppLog* log = g_log.load(); log && log->file) {
    (void)log->file->append(std::string_view(line).substr(kPrefix.size()));
  }
}

void log_unsynced_folder(const std::filesystem::path& file, const base::Replaced& replaced) {
  if (!replaced.folder_sync_error) return;
  logf("WARNING: {} was saved, but its folder could not be synced to disk: {}", file.string(),
       *replaced.folder_sync_error);
}

}  // namespace app
