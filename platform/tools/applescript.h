#pragma once
// The two AppleScript statements the osascript stand-in runs, parsed from the script text:
//   do shell script "<command>" [with administrator privileges]
//   tell application "<name>" to quit
// Keywords are matched without regard to letter case, blanks and line breaks separate words,
// and string literals take AppleScript's escapes (\" \\ \n \t \r). Pure functions.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace platform::tools {

struct ShellScript {
  std::string command;
  bool as_admin = false;
};

struct QuitApp {
  std::string app_name;
};

// A failure the way osascript reports one: "<start>:<end>: <kind>: <text> (<code>)".
struct ScriptError {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string kind;  // "syntax error" or "execution error"
  std::string text;
  int code = 0;
  std::string render() const;
};

using ParsedScript = std::variant<ShellScript, QuitApp, ScriptError>;

ParsedScript parse_applescript(std::string_view script);

// The string literal starting at script[pos] (which must be a double quote): the decoded text
// and the index just past the closing quote, or a syntax error.
struct StringLiteral {
  std::string text;
  std::size_t next = 0;
};
std::variant<StringLiteral, ScriptError> read_string_literal(std::string_view script, std::size_t pos);

}  // namespace platform::tools
