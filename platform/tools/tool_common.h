#pragma once
// What the stand-in tools share: their argument list, their entry points, and how they report.
// Every tool writes only to the process's standard output and error and returns its exit code.
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tools::detail {

using Args = std::vector<std::string>;  // the arguments after the tool's own name

int hdiutil_main(const Args& args);
int ditto_main(const Args& args);
int xattr_main(const Args& args);
int installer_main(const Args& args);
int osascript_main(const Args& args);
int open_main(const Args& args);

void print_out(std::string_view text);
void print_err(std::string_view text);

// Writes "<tool>: <message>" and a line feed to standard error and returns `code`.
int fail(std::string_view tool, std::string_view message, int code = 1);

// A command line in the macOS tools' style: options that stand alone (`flags`), options that
// take the next argument (`valued`), and operands, in any order.
struct ParsedArgs {
  std::set<std::string, std::less<>> flags;
  std::map<std::string, std::string, std::less<>> values;  // the last value of each option
  std::vector<std::string> operands;
  bool has(std::string_view flag) const { return flags.contains(flag); }
  std::optional<std::string> value(std::string_view option) const;
};

// Parses args[from...]. On an unknown option, or a valued option at the end, writes
// "<tool>: unknown option <arg>" (or "... needs a value") and returns nothing.
std::optional<ParsedArgs> parse_args(std::string_view tool, const Args& args, std::size_t from,
                                     std::initializer_list<std::string_view> flags,
                                     std::initializer_list<std::string_view> valued);

// The system's description of an errno value, as the macOS tools print it (no number).
std::string errno_message(int e);

}  // namespace platform::tools::detail
