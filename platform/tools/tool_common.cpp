/*
 * Gives the tools one way to write, report errors and read their arguments. parse_args sorts each
 * argument into flags, option values or operands and reports bad input itself through fail, so a
 * caller that gets nothing back need only choose its exit code.
 */
#include "platform/tools/tool_common.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace platform::tools::detail {

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int fail(std::string_view tool, std::string_view message, int code) {
  print_err(std::string(tool) + ": " + std::string(message) + "\n");
  return code;
}

std::optional<std::string> ParsedArgs::value(std::string_view option) const {
  // The map's transparent comparator allows this lookup without building a std::string.
  const auto it = values.find(option);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<ParsedArgs> parse_args(std::string_view tool, const Args& args, std::size_t from,
                                     std::initializer_list<std::string_view> flags,
                                     std::initializer_list<std::string_view> valued) {
  auto among = [](std::initializer_list<std::string_view> names, std::string_view a) {
    return std::find(names.begin(), names.end(), a) != names.end();
  };
  ParsedArgs out;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (among(flags, a)) {
      out.flags.insert(a);
    } else if (among(valued, a)) {
      if (i + 1 >= args.size()) {
        fail(tool, a + " needs a value");
        return std::nullopt;
      }
      // The next argument is taken whatever it looks like, so a value may begin with a dash; a
      // repeated option overwrites its earlier value.
      out.values[a] = args[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      fail(tool, "unknown option " + a);
      return std::nullopt;
    } else {
      // A lone "-" and an empty argument also land here, as the test above needs a dash plus at
      // least one more character.
      out.operands.push_back(a);
    }
  }
  return out;
}

std::string errno_message(int e) {
  char buf[256];
  return ::strerror_r(e, buf, sizeof buf);  // the GNU form returns the text
}

}  // namespace platform::tools::detail
