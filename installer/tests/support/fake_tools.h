#pragma once
// Recording fakes of the programs the installer runs by name (hdiutil, ditto, osascript, ...):
// shell scripts in a folder put first on this process's PATH for the fixture's lifetime. Each
// records its name and arguments, one call per line, then runs the body the test gave it.
//
// Not thread-safe to set up; the calls may come from any thread.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace installertest {

class FakeTools {
 public:
  FakeTools();
  ~FakeTools();  // the PATH as it was
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // A fake `name` that records its call and then runs `body` (sh; "$@" are its arguments, $0 its
  // path). The default body does nothing, so the fake succeeds.
  void add(const std::string& name, const std::string& body = "");
  // Every recorded call, in order: the name followed by the arguments.
  std::vector<std::vector<std::string>> calls() const;
  void clear_calls();
  const std::filesystem::path& dir() const { return bin_; }
  // A scratch folder beside the fakes (for files the bodies write).
  const std::filesystem::path& root() const { return tmp_.path(); }

 private:
  testsupport::TempDir tmp_{"qb-fakes"};
  std::filesystem::path bin_;
  std::filesystem::path log_;
  std::string old_path_;
};

// The body of a fake osascript that runs the shell line of an administrator script as the
// system's prompt would once the password is given (the line unescaped, then run by sh).
inline constexpr const char* kOsascriptRunsTheLine = R"SH(s="$2"
s="${s#do shell script \"}"
s="${s%\" with administrator privileges}"
exec /bin/sh -c "$(printf '%s' "$s" | sed -e 's/\\\(.\)/\1/g')")SH";

// "a b c" with each word in brackets, for readable failure output: [hdiutil] [attach] ...
std::string show(const std::vector<std::string>& call);

}  // namespace installertest
