#include "installer/src/main/helper_modes.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>

#include "base/fs/file_ops.h"
#include "base/fs/held_file.h"
#include "base/fs/line_reader.h"
#include "base/json/text.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "installer/src/elevated/executor.h"
#include "installer/src/elevated/task.h"
#include "installer/src/elevated/task_files.h"

namespace installer {
namespace {

// A task file is a few kilobytes; the cap keeps a wrong path from filling memory.
constexpr std::size_t kMaxTaskFileBytes = 64u << 20;

std::mutex& stdout_lock() {
  static std::mutex mu;
  return mu;
}

// The task file's text, when the file is one the asking user made and nobody else could change:
// a regular file (not a link, not a FIFO that would block), owned by that user, writable by no
// one else. Read through the descriptor that was checked.
base::Result<std::string> read_task_file(platform::Env& env, const std::string& path) {
  auto file = base::HeldFile::open(path);
  if (!file) return file.failure();
  const base::HeldInfo& info = (*file)->info();
  const unsigned asker = asking_user(env);
  if (info.uid != asker) {
    return base::err(base::ErrCode::permission, path + " is owned by user " + std::to_string(info.uid) +
                                                    ", not by the user who asked (" + std::to_string(asker) + ")");
  }
  if ((info.mode & 022) != 0) {
    return base::err(base::ErrCode::permission, path + " is writable by other users");
  }
  const auto too_large = [&] {
    return base::err(base::ErrCode::too_large, path + ": larger than " + std::to_string(kMaxTaskFileBytes) + " bytes");
  };
  if (info.size > kMaxTaskFileBytes) return too_large();
  auto text = base::read_to_end(**file, kMaxTaskFileBytes);
  if (!text && text.code() == base::ErrCode::too_large) return too_large();
  return text;
}

nlohmann::json answer(const base::Status& outcome) {
  if (outcome) return nlohmann::json{{"ok", true}};
  return nlohmann::json{{"error", outcome.error()}, {"ok", false}};
}

}  // namespace

void write_result_line(std::ostream& out, const nlohmann::json& value) {
  std::lock_guard<std::mutex> g(stdout_lock());
  out << base::json::compact(value) << '\n';
  out.flush();
  out.clear();  // a failed write is not reported; the next line is tried anyway
}

int serve_elevated_tasks(platform::Env& env, int in_fd, std::ostream& out, std::ostream& err) {
  // A reader that went away must not end the helper in the middle of a task.
  std::signal(SIGPIPE, SIG_IGN);
  write_result_line(out, nlohmann::json{{"ready", true}});
  auto input = base::borrowed_readable(in_fd);
  base::LineReader lines(*input, kMaxTaskFileBytes);
  const ProgressSink progress = [&out](const nlohmann::json& value) { write_result_line(out, value); };
  for (;;) {
    auto line = lines.next();
    if (!line) {
      err << "elevated helper: reading a task failed: " << line.error() << '\n';
      return 1;
    }
    if (!*line) return 0;
    if ((*line)->too_long) {
      // Capped like a task file; the rest of the line was skipped, the next one is read.
      write_result_line(out, nlohmann::json{{"error", "bad task: the line is longer than " +
                                                          std::to_string(kMaxTaskFileBytes) + " bytes"},
                                            {"ok", false}});
      continue;
    }
    const std::string& text = (*line)->text;
    if (!base::is_valid_utf8(text)) {
      err << "elevated helper: reading a task failed: the line is not valid UTF-8\n";
      return 1;
    }
    if (base::trim_unicode(text).empty()) continue;
    auto task = read_task(text);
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
  auto text = read_task_file(env, path);
  if (!text) return fail("read task: " + text.error());
  if (!base::is_valid_utf8(*text)) return fail("read task: the file is not valid UTF-8");
  auto task = read_task(*text);
  if (!task) return fail("parse task: " + task.error());
  auto done = execute_elevated_task(env, std::move(*task), discard_progress, HelperStreams::task_file);
  if (!done) return fail(done.error());
  return 0;
}

}  // namespace installer
