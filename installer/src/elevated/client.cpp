/*
 * Passes operations to an administrator run through a file: they are written as JSON into a fresh
 * private folder, the file's path goes on the helper's command line, and the folder is removed
 * once the run has ended. No state is kept between calls.
 */
#include "installer/src/elevated/client.h"

#include <chrono>
#include <cstdio>

#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace installer {
namespace {

base::Status write_task_file(platform::Env& env, const std::string& path, const std::string& text) {
  auto file = env.files().create_exclusive(path, 0600);
  if (!file) return file.failure();
  if (auto s = (*file)->append(text); !s) return s;
  // The result of closing is returned too, so an error that shows up only then still fails the
  // write.
  return (*file)->close();
}

}  // namespace

base::Result<std::string> make_private_folder(platform::Env& env, const std::string& parent, std::string_view prefix) {
  base::Status last = base::err("no folder name tried");
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char bytes[6];
    if (!env.random_bytes(bytes, sizeof bytes)) return base::err(base::ErrCode::io, "no random bytes for a folder name");
    const std::string dir = parent + "/" + std::string(prefix) +
                            base::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    last = env.files().create_dir(dir, 0700);
    if (last) return dir;
    // Only a name already taken is worth another draw, up to eight in all; other errors end the
    // loop and are returned.
    if (last.code() != base::ErrCode::exists) break;
  }
  return last.failure();
}

std::string temp_folder(platform::Env& env) {
  if (auto dir = env.env_var("TMPDIR"); dir && !dir->empty()) return base::utf8_lossy(*dir);
  return "/tmp";
}

std::string task_file_name(platform::Env& env) {
  const auto since_epoch = env.clock()->wall().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A time before 1970 would give a negative remainder, so it counts as 0. A remainder of 42
  // becomes "00000042".
  const long long sub = ns < 0 ? 0 : ns % 1'000'000'000;
  char digits[32];
  std::snprintf(digits, sizeof digits, "%08lld", sub);
  return "corvantis-task-" + std::to_string(env.process_id()) + "-" + digits + ".json";
}

base::async::Task<base::Status> run_elevated_ops(CommandHost host, std::vector<Op> ops) {
  platform::Env& env = host.env;
  Task task{std::move(ops)};
  const std::string text = write_task_json(task);
  auto folder = make_private_folder(env, temp_folder(env), "corvantis-task-");
  if (!folder) co_return base::err(folder.code(), "write task: " + folder.error());
  const std::string path = *folder + "/" + task_file_name(env);
  // Holds env and path by reference, so it must not outlive this coroutine's frame.
  const auto tidy = [&env, &path, dir = *folder] {
    (void)env.files().remove(path);
    (void)env.files().remove_all(dir);
  };
  if (auto written = write_task_file(env, path, text); !written) {
    tidy();
    co_return base::err(written.code(), "write task: " + written.error());
  }
  std::vector<std::string> args{"--elevated-task", base::utf8_lossy(path)};
  auto ran = co_await run_as_admin(host, helper_command(env), std::move(args));
  // Must come after the await, since the helper needs the file while it runs.
  tidy();
  co_return ran;
}

}  // namespace installer
