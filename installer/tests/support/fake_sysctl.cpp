/*
 * Steers a shell script named sysctl through marker files in its own folder. Each run appends its
 * arguments to "calls", then checks for "hang" before "answer", and exits 1 when neither exists.
 * Switching modes therefore affects the next run, not one already sleeping.
 */
#include "installer/tests/support/fake_sysctl.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace installertest {

namespace fs = std::filesystem;

FakeSysctl::FakeSysctl() {
  const fs::path script = dir_.path() / "sysctl";
  testsupport::write_text(script,
                          "#!/bin/sh\n"
                          "here=$(dirname \"$0\")\n"
                          "printf '%s\\n' \"$*\" >> \"$here/calls\"\n"
                          "if [ -e \"$here/hang\" ]; then exec sleep 30; fi\n"
                          "if [ -e \"$here/answer\" ]; then cat \"$here/answer\"; exit 0; fi\n"
                          "echo \"sysctl: unknown oid '$2'\" >&2\n"
                          "exit 1\n");
  fs::permissions(script, fs::perms::owner_all);
  const char* path = ::getenv("PATH");
  // Kept apart from the text, so that an unset PATH is unset again rather than left empty.
  had_path_ = path != nullptr;
  if (path) old_path_ = path;
  // No colon without an old PATH: an empty entry would mean the current folder.
  const std::string first = dir_.path().string() + (path ? ":" + old_path_ : std::string());
  ::setenv("PATH", first.c_str(), 1);
}

FakeSysctl::~FakeSysctl() {
  if (had_path_) {
    ::setenv("PATH", old_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void FakeSysctl::clear() {
  fs::remove(dir_.path() / "answer");
  fs::remove(dir_.path() / "hang");
}

void FakeSysctl::answer(const std::string& text) {
  // A leftover "hang" would win over the new answer.
  clear();
  testsupport::write_text(dir_.path() / "answer", text);
}

void FakeSysctl::fail() { clear(); }

void FakeSysctl::hang() {
  clear();
  testsupport::write_text(dir_.path() / "hang", "");
}

std::vector<std::string> FakeSysctl::calls() const {
  std::vector<std::string> out;
  std::ifstream in(dir_.path() / "calls");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace installertest
