/*
 * Matches flags by plain text comparison against the argument list, with no table of known flags.
 */
#include "installer/src/command_line/args.h"

namespace installer {

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

std::vector<std::string> flag_values(const std::vector<std::string>& args, std::string_view flag) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == flag) {
      if (i + 1 < args.size()) {
        out.push_back(args[i + 1]);
        // Skips the value just taken, so for "--a" the arguments "--a --a x" give the single value
        // "--a".
        ++i;
      }
    } else if (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=') {
      out.push_back(a.substr(flag.size() + 1));
    }
  }
  return out;
}

}  // namespace installer
