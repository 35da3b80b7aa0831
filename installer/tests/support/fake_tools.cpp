#include "installer/tests/support/fake_tools.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace installertest {

FakeTools::FakeTools() {
  bin_ = tmp_.path() / "bin";
  log_ = tmp_.path() / "calls.log";
  std::filesystem::create_directories(bin_);
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
}

FakeTools::~FakeTools() { ::setenv("PATH", old_path_.c_str(), 1); }

void FakeTools::add(const std::string& name, const std::string& body) {
  const auto script = bin_ / name;
  {
    std::ofstream out(script, std::ios::trunc);
    // Unit separators between the words, so blanks inside arguments stay visible.
    out << "#!/bin/sh\n"
        << "{ printf '%s' '" << name << "'; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\n'; } >> '"
        << log_.string() << "'\n"
        << body << "\n";
  }
  ::chmod(script.c_str(), 0755);
}

std::vector<std::vector<std::string>> FakeTools::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log_);
  std::string line;
  // A fake writes its record in pieces: a last line without its line feed is still being written
  // and is not a call yet.
  while (std::getline(in, line) && !in.eof()) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
      if (c == '\x1f') {
        words.push_back(word);
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    words.push_back(word);
    out.push_back(std::move(words));
  }
  return out;
}

void FakeTools::clear_calls() { std::filesystem::remove(log_); }

std::string show(const std::vector<std::string>& call) {
  std::string out;
  for (const auto& w : call) out += "[" + w + "] ";
  return out;
}

}  // namespace installertest
