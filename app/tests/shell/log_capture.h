#pragma once
// Reads back what the app logged during a test: the process's HOME is pointed at a temporary
// folder before the log file is opened, and lines are read from the file from a mark on.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/src/common/log.h"
#include "platform/env/env.h"

namespace app::testing {

class LogCapture {
 public:
  LogCapture() {
    static const std::filesystem::path file = [] {
      char tmpl[] = "/tmp/qb-log-XXXXXX";
      const std::filesystem::path home = ::mkdtemp(tmpl);
      ::setenv("HOME", home.c_str(), 1);
      open_log_file(platform::system_env());
      return log_file_path(home);
    }();
    file_ = file;
    start_ = size();
  }
  // The messages logged since construction, without their time stamps.
  std::vector<std::string> lines() const {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      const auto sp = line.find("] ");
      out.push_back(sp == std::string::npos ? line : line.substr(sp + 2));
    }
    return out;
  }

 private:
  std::uintmax_t size() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(file_, ec);
    return ec ? 0 : n;
  }
  std::filesystem::path file_;
  std::uintmax_t start_ = 0;
};

}  // namespace app::testing
