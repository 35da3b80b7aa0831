#pragma once
// Starts a built program for an end-to-end test and watches its output.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Path of the app executable inside the built bundle folder.
std::filesystem::path app_binary();

class AppProcess {
 public:
  // Starts `exe` with `args`. The environment is the test's own minus every QB_MAC_* variable and
  // the display variables (DISPLAY, WAYLAND_DISPLAY), plus `env` (an empty value unsets the
  // variable). Standard output and error go to a file.
  AppProcess(const std::filesystem::path& exe, const std::map<std::string, std::string>& env,
             const std::vector<std::string>& args = {});
  ~AppProcess();  // kills the program when it still runs

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Waits until the output holds `text`; false after `timeout` or when the program ended first.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the program wrote so far (standard output and error together).
  std::string output() const;
  // Waits for the program to end: its exit status (or 128 + signal), nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void terminate();  // SIGTERM
  void kill();       // SIGKILL and reap

 private:
  bool reaped();

  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_;
};

}  // namespace testsupport
