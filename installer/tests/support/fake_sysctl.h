#pragma once
// A recording "sysctl" first on PATH while it lives, so code that runs the program by name runs
// this one: it answers a chip's brand text, fails as Linux's sysctl does for a Mac key, or hangs
// until it is killed. It changes the process's PATH: make it before the test starts any thread,
// drop it after they have ended, and keep one at a time.
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace installertest {

class FakeSysctl {
 public:
  FakeSysctl();   // fails (exit 1, a message on standard error) until told otherwise
  ~FakeSysctl();  // PATH as it was
  FakeSysctl(const FakeSysctl&) = delete;
  FakeSysctl& operator=(const FakeSysctl&) = delete;

  void answer(const std::string& text);  // printed, exit 0
  void fail();
  void hang();  // sleeps (30 s at most) until killed
  // The arguments of every run, joined by blanks, in order.
  std::vector<std::string> calls() const;

 private:
  void clear();
  testsupport::TempDir dir_{"qb-fake-sysctl"};
  bool had_path_ = false;
  std::string old_path_;
};

}  // namespace installertest
