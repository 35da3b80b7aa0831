#pragma once
// What the stand-in tools share: their argument list, their entry points, and how they report.
// Every tool writes only to the process's standard output and error and returns its exit code.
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

// The system's description of an errno value, as the macOS tools print it (no number).
std::string errno_message(int e);

}  // namespace platform::tools::detail
