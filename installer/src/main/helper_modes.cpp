#include "installer/src/main/helper_modes.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>

#include "base/fs/atomic_file.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "installer/src/elevated/executor.h"
#include "installer/src/elevated/task.h"

namespace installer {
namespace {

// A task file is a few kilobytes; the cap keeps a wrong path from filling memory.
constexpr std::size_t kMaxTaskFileBytes = 64u << 20;

std::mutex& stdout_lock() {
  static std::mutex mu;
  return mu;
}

// Lines of a file descriptor, read as they come.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line end; nothing at the end of the input; an error when reading
  // failed.
  base::Result<std::optional<std::string>> next() {
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      if (eof_) {
        if (buffer_.empty()) return std::optional<std::string>();
        std::string line = std::move(buffer_);
        buffer_.clear();
        return std::optional<std::string>(std::move(line));
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::errno_err(errno);
      }
      if (n == 0) {
        eof_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

nlohmann::json answer(const base::Status& outcome) {
  if (outcome) return nlohmann::json{{"ok", true}};
  return nlohmann::json{{"error", outcome.error()}, {"ok", false}};
}

}  // namespace

void write_result_line(std::ostream& out, const nlohmann::json& value) {
  std::lock_guard<std::mutex> g(stdout_lock());
  out << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  out.flush();
  out.clear();  // a failed write is not reported; the next line is tried anyway
}

int serve_elevated_tasks(platform::Env& env, int in_fd, std::ostream& out, std::ostream& err) {
  // A reader that went away must not end the helper in the middle of a task.
  std::signal(SIGPIPE, SIG_IGN);
  write_result_line(out, nlohmann::json{{"ready", true}});
  LineReader lines(in_fd);
  const ProgressSink progress = [&out](const nlohmann::json& value) { write_result_line(out, value); };
  for (;;) {
    auto line = lines.next();
    if (!line) {
      err << "elevated helper: reading a task failed: " << line.error() << '\n';
      return 1;
    }
    if (!*line) return 0;
    if (!base::is_valid_utf8(**line)) {
      err << "elevated helper: reading a task failed: the line is not valid UTF-8\n";
      return 1;
    }
    if (base::trim_unicode(**line).empty()) continue;
    auto task = read_task(**line);
    if (!task) {
      write_result_line(out, nlohmann::json{{"error", "bad task: " + task.error()}, {"ok", false}});
      continue;
    }
    write_result_line(out, answer(execute_elevated_task(env, std::move(*task), progress, HelperStreams::serve)));
  }
}

int run_elevated_task_file(platform::Env& env, const std::string& path, std::ostream& err) {
  const auto fail = [&err](const std::string& message) {
    err << "elevated task failed: " << message << '\n';
    err.flush();
    return 1;
  };
  auto text = env.files().read_file(path, kMaxTaskFileBytes);
  if (!text) return fail("read task: " + text.error());
  if (!base::is_valid_utf8(*text)) return fail("read task: the file is not valid UTF-8");
  auto task = read_task(*text);
  if (!task) return fail("parse task: " + task.error());
  auto done = execute_elevated_task(env, std::move(*task), discard_progress, HelperStreams::task_file);
  if (!done) return fail(done.error());
  return 0;
}

}  // namespace installer
