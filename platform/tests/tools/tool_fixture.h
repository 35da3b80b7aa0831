#pragma once
// A fresh folder per test with the stand-in links in bin/, and a runner that starts a tool by
// name through PATH, as the installer does, with chosen environment variables.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tools_test {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> env;   // NAME=value pairs added to the environment
  std::filesystem::path fakes;    // a folder put first on PATH
  bool as_nobody = false;         // run as the user nobody (only when the test runs as root)

  static RunOptions with_env(std::vector<std::string> env) {
    RunOptions o;
    o.env = std::move(env);
    return o;
  }
  static RunOptions with_fakes(std::filesystem::path fakes, bool as_nobody = false) {
    RunOptions o;
    o.fakes = std::move(fakes);
    o.as_nobody = as_nobody;
    return o;
  }
  static RunOptions nobody(bool as_nobody = true) {
    RunOptions o;
    o.as_nobody = as_nobody;
    return o;
  }
};

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Ran run(const std::vector<std::string>& command, const RunOptions& options = {});
  // False when the user nobody cannot reach the test's folder (a private TMPDIR).
  bool nobody_can_run_tools();
  Ran run_tool(const std::string& tool, const std::vector<std::string>& args, const RunOptions& options = {});

  std::filesystem::path root_;  // 0755, so the user nobody can reach what lies below
  std::filesystem::path bin_;   // the stand-in links
};

void write_file(const std::filesystem::path& p, const std::string& text, unsigned mode = 0644);
std::string read_file(const std::filesystem::path& p);
// Waits (a bounded time) until `p` exists.
bool wait_for_file(const std::filesystem::path& p, std::chrono::seconds limit = std::chrono::seconds(10));
// The last line of `text` without its line feed.
std::string last_line(const std::string& text);
constexpr int kNobody = 65534;

}  // namespace tools_test
