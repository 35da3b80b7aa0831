/*
 * Turns script text into a shell command, a quit request or an error, in two passes. tokenize
 * first splits the text into words and decoded strings, then parse_applescript compares the
 * complete token list with fixed patterns, so an extra token is a mismatch. A scanning error is
 * returned before any pattern is tried. Error positions are zero-based byte offsets into the
 * script, with the end exclusive.
 */
#include "platform/tools/applescript.h"

#include <vector>

#include "base/text/strings.h"

namespace platform::tools {
namespace {

constexpr int kExpectedButFound = -2741;
constexpr int kUnknownToken = -2740;
constexpr int kNotUnderstood = -1708;

struct Token {
  enum Kind { kWord, kString } kind;
  std::string text;  // lower-case word, or the decoded string
  std::size_t start = 0;
  std::size_t end = 0;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

ScriptError syntax(std::size_t start, std::size_t end, std::string text, int code) {
  return ScriptError{start, end, "syntax error", std::move(text), code};
}

std::variant<std::vector<Token>, ScriptError> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_blank(c)) {
      ++i;
    } else if (is_letter(c)) {
      const std::size_t start = i;
      while (i < s.size() && is_word_char(s[i])) ++i;
      // Lower-casing here is what lets words_at compare keywords directly; string tokens keep
      // their case.
      out.push_back({Token::kWord, base::ascii_lower(s.substr(start, i - start)), start, i});
    } else if (c == '"') {
      auto lit = read_string_literal(s, i);
      if (auto* e = std::get_if<ScriptError>(&lit)) return *e;
      auto& l = std::get<StringLiteral>(lit);
      out.push_back({Token::kString, std::move(l.text), i, l.next});
      i = l.next;
    } else {
      // Digits and underscores end up here too when they come first, since a word must begin with
      // a letter.
      return syntax(i, i + 1, "A unknown token can\u2019t go here.", kUnknownToken);
    }
  }
  return out;
}

// True when `tokens` from `at` on are exactly these words.
bool words_at(const std::vector<Token>& tokens, std::size_t at, std::initializer_list<const char*> words) {
  // This check keeps the indexing below in bounds. Tokens after the words are not looked at, so
  // callers test the total count themselves.
  if (tokens.size() < at + words.size()) return false;
  std::size_t i = at;
  for (const char* w : words) {
    if (tokens[i].kind != Token::kWord || tokens[i].text != w) return false;
    ++i;
  }
  return true;
}

}  // namespace

std::string ScriptError::render() const {
  return std::to_string(start) + ":" + std::to_string(end) + ": " + kind + ": " + text + " (" +
         std::to_string(code) + ")";
}

// For the five characters "a\n" at pos 0, quotes included, the text is "a" plus a line break and
// next is 5.
std::variant<StringLiteral, ScriptError> read_string_literal(std::string_view s, std::size_t pos) {
  std::string text;
  std::size_t i = pos + 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') return StringLiteral{std::move(text), i + 1};
    if (c != '\\') {
      text.push_back(c);
      ++i;
      continue;
    }
    // A backslash as the last character has nothing to escape, so it is reported as an
    // unterminated string, spanning from the opening quote to the end.
    if (i + 1 >= s.size()) break;
    switch (s[i + 1]) {
      case '"': text.push_back('"'); break;
      case '\\': text.push_back('\\'); break;
      case 'n': text.push_back('\n'); break;
      case 't': text.push_back('\t'); break;
      case 'r': text.push_back('\r'); break;
      default:
        // The error covers just the backslash and the character after it.
        return syntax(i, i + 2, "Expected \u201c\"\u201d but found unknown token.", kExpectedButFound);
    }
    i += 2;
  }
  return syntax(pos, s.size(), "Expected \u201c\"\u201d but found end of script.", kExpectedButFound);
}

ParsedScript parse_applescript(std::string_view script) {
  auto lexed = tokenize(script);
  if (auto* e = std::get_if<ScriptError>(&lexed)) return *e;
  // t refers into lexed, which must stay alive while t is used; the results copy their strings
  // out.
  const auto& t = std::get<std::vector<Token>>(lexed);
  auto is_string = [&](std::size_t i) { return i < t.size() && t[i].kind == Token::kString; };

  if (words_at(t, 0, {"do", "shell", "script"}) && is_string(3)) {
    // Four tokens are the three words and the command; the administrator clause adds three more.
    // Any other count falls through to the execution error.
    if (t.size() == 4) return ShellScript{t[3].text, false};
    if (t.size() == 7 && words_at(t, 4, {"with", "administrator", "privileges"})) return ShellScript{t[3].text, true};
  }
  const bool tell = words_at(t, 0, {"tell", "application"}) || words_at(t, 0, {"tell", "app"});
  if (tell && is_string(2) && t.size() == 5 && words_at(t, 3, {"to", "quit"})) return QuitApp{t[2].text};
  // An empty script also arrives here, with the range 0:0, because it scans without error to no
  // tokens.
  return ScriptError{0, script.size(), "execution error",
                     "This stand-in runs only \u201cdo shell script \"\u2026\" [with administrator "
                     "privileges]\u201d and \u201ctell application \"\u2026\" to quit\u201d.",
                     kNotUnderstood};
}

}  // namespace platform::tools
