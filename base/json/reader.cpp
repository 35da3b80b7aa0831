/*
 * Reads JSON text by pulling: the caller asks for the value it expects and syntax is checked on
 * the way, with no tree built unless read_value is used. peek finds the kind of the next value,
 * the scan_ methods consume tokens, and the read_ methods add type and range checks. Containers go
 * through enter, then next_key or next_element until Step::End, with one value consumed after each
 * Item. They share the cursor pos_, and the first failure sets failed_, which makes later reads
 * fail too. finish comes last and refuses leftover text.
 */
#include "base/json/reader.h"

#include "base/text/strings.h"
#include "base/text/utf8.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace base::json {
namespace {

// Byte classes inside a string: 0 plain, 1 quote, 2 backslash, 3 control, 4 non-ASCII.
constexpr std::array<std::uint8_t, 256> make_string_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}
constexpr auto kStringClass = make_string_classes();

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) { return base::utf8_sequence_length(s, i); }

// scan_string passes no surrogates and nothing above 0x10FFFF. U+20AC takes three bytes: 0x20AC >>
// 12 is 2, giving E2, then the two lower groups of six bits give 82 and AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a number token that a double cannot hold is too large (rather than too small): the sign
// of its decimal order of magnitude decides, as such numbers lie beyond 1e308 or below 1e-308.
bool magnitude_too_large(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long long order = 0;
  // JSON allows no leading zeros, so a first 0 means that the whole integer part is 0.
  bool int_zero = (i < t.size() && t[i] == '0');
  std::size_t int_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  long long frac_zeros = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    bool counting = int_zero;
    while (i < t.size() && is_digit(t[i])) {
      if (counting && t[i] == '0') {
        ++frac_zeros;
      } else {
        counting = false;
      }
      ++i;
    }
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = (t[i++] == '-');
    while (i < t.size() && is_digit(t[i])) {
      // Digits past this bound are read but not added, so exp stays below 10^10 and cannot
      // overflow however long the exponent is.
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // "1e400" has one integer digit, so its order is 401: too large. "0.001e-400" has two zeros
  // after the point, so its order is -402: too small.
  order = int_zero ? exp - frac_zeros : exp + static_cast<long long>(int_digits);
  return order > 0;
}

}  // namespace

std::string ReadError::describe() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool Reader::fail(std::string message) { return fail_at(pos_, std::move(message)); }

bool Reader::fail_at(std::size_t offset, std::string message) {
  if (failed_) return false;
  failed_ = true;
  if (offset > text_.size()) offset = text_.size();
  error_.message = std::move(message);
  error_.offset = offset;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.line = line;
  error_.column = offset - line_start + 1;
  return false;
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Judges by the first byte alone, so "nope" is Token::Null until expect_literal looks at the rest.
// It moves pos_ past whitespace but not into the token, and callers rely on pos_ being the token's
// first byte afterwards.
Token Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Token::End;
  switch (text_[pos_]) {
    case 'n':
      return Token::Null;
    case 't':
    case 'f':
      return Token::Bool;
    case '"':
      return Token::String;
    case '[':
      return Token::Array;
    case '{':
      return Token::Object;
    case '-':
      return Token::Number;
    default:
      return is_digit(text_[pos_]) ? Token::Number : Token::Invalid;
  }
}

// Checks only the word itself: in "nullx" the x is left for the next step to refuse. On failure
// pos_ stays at the start of the word, while the error points at the first byte that differs.
bool Reader::expect_literal(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k >= text_.size()) return fail_at(text_.size(), "EOF while parsing a value");
    if (text_[pos_ + k] != word[k]) return fail_at(pos_ + k, "expected ident");
  }
  pos_ += word.size();
  return true;
}

// Needs pos_ on the token's first byte, as type_error leaves it, because c is read before peek.
// Null, booleans and numbers are consumed to prove them well formed, and an empty result for them
// means that a syntax error was recorded; strings and containers are named unread.
std::string Reader::describe_next() {
  const std::size_t at = pos_;
  const char c = text_[at];
  switch (peek()) {
    case Token::Null:
      return expect_literal("null") ? "null" : "";
    case Token::Bool:
      return expect_literal(c == 't' ? "true" : "false") ? (c == 't' ? "boolean `true`" : "boolean `false`")
                                                         : "";
    case Token::Number: {
      Number n;
      if (!scan_number(n)) return "";
      return (n.integer ? "integer `" : "floating point `") + std::string(n.text) + "`";
    }
    case Token::String:
      return "string";
    case Token::Array:
      return "sequence";
    case Token::Object:
      return "map";
    default:
      return "";
  }
}

// A broken token takes precedence over a wrong type: "tru" where a number is expected reports the
// literal, not the type. A sound token of the wrong kind is reported at its first byte, which is
// saved because describe_next may move pos_.
bool Reader::type_error(std::string_view expected) {
  if (failed_) return false;
  const Token t = peek();
  if (t == Token::End) return fail("EOF while parsing a value");
  if (t == Token::Invalid) return fail("expected value");
  const std::size_t at = pos_;
  std::string what = describe_next();
  if (failed_) return false;
  return fail_at(at, "invalid type: " + what + ", expected " + std::string(expected));
}

bool Reader::read_null(std::string_view expected) {
  if (failed_) return false;
  if (peek() != Token::Null) return type_error(expected);
  return expect_literal("null");
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  if (failed_) return false;
  if (peek() != Token::Bool) return type_error(expected);
  const bool value = text_[pos_] == 't';
  if (!expect_literal(value ? "true" : "false")) return false;
  out = value;
  return true;
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  if (failed_) return false;
  if (peek() != Token::String) return type_error(expected);
  std::string_view s;
  if (!scan_string(s, true)) return false;
  // Copied because s may point into scratch_, which the next string with an escape overwrites.
  out.assign(s.data(), s.size());
  return true;
}

// Starts on the opening quote and ends past the closing one. Without an escape, out is a view into
// text_ and nothing is copied; with one, it is a view into scratch_, good until a later string's
// escape is decoded. With keep false, escapes are checked but not stored, and out is the raw text.
bool Reader::scan_string(std::string_view& out, bool keep) {
  const std::size_t n = text_.size();
  const std::size_t start = ++pos_;
  // Start of the run not yet copied. For "a\nb" the escape copies a and adds a newline, seg moves
  // to b, and the closing quote copies b.
  std::size_t seg = start;
  bool decoded = false;
  for (;;) {
    while (pos_ < n && kStringClass[static_cast<unsigned char>(text_[pos_])] == 0) ++pos_;
    if (pos_ >= n) return fail_at(n, "EOF while parsing a string");
    switch (kStringClass[static_cast<unsigned char>(text_[pos_])]) {
      case 1:  // closing quote
        if (decoded) {
          scratch_.append(text_.data() + seg, pos_ - seg);
          out = scratch_;
        } else {
          out = text_.substr(start, pos_ - start);
        }
        ++pos_;
        return true;
      case 2: {  // escape
        if (keep) {
          if (!decoded) {
            scratch_.clear();
            decoded = true;
          }
          scratch_.append(text_.data() + seg, pos_ - seg);
        }
        const std::size_t esc = pos_;
        ++pos_;
        if (pos_ >= n) return fail_at(n, "EOF while parsing a string");
        char e = text_[pos_++];
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u': break;
          default:
            return fail_at(esc, "invalid escape");
        }
        if (plain) {
          if (keep) scratch_.push_back(plain);
        } else {
          auto hex4 = [&](std::uint32_t& v) {
            if (pos_ + 4 > n) return fail_at(n, "EOF while parsing a string");
            v = 0;
            for (int k = 0; k < 4; ++k) {
              const int h = base::hex_digit_value(text_[pos_ + k]);
              if (h < 0) return fail_at(pos_ + k, "invalid escape");
              v = v * 16 + static_cast<std::uint32_t>(h);
            }
            pos_ += 4;
            return true;
          };
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(esc, "lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 2 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail_at(esc, "lone leading surrogate in hex escape");
            }
            pos_ += 2;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail_at(esc, "lone leading surrogate in hex escape");
            // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (keep) append_utf8(scratch_, cp);
        }
        seg = pos_;
        break;
      }
      case 3:
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      default: {  // non-ASCII: must be well-formed UTF-8
        // The bytes stay in the current run unchanged; stepping over the whole sequence keeps its
        // continuation bytes from being tested as lead bytes.
        const std::size_t len = utf8_sequence(text_, pos_);
        if (len == 0) return fail("invalid UTF-8 in string");
        pos_ += len;
        break;
      }
    }
  }
}

// Needs pos_ on a minus sign or a digit. The number's text is a view into text_, from which
// callers work out where it began. magnitude and overflow cover the integer digits only, so the
// integer flag must be looked at first: 12.5 leaves magnitude 12.
bool Reader::scan_number(Number& out) {
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  out = Number{};
  if (text_[pos_] == '-') {
    out.negative = true;
    ++pos_;
  }
  if (pos_ >= n) return fail_at(n, "EOF while parsing a value");
  if (!is_digit(text_[pos_])) return fail("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return fail("invalid number");
  } else {
    std::uint64_t m = 0;
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, since m * 10 + d could wrap. With m = 1844674407370955161, the
      // digit 5 gives exactly the maximum and 6 sets overflow. The loop still goes on, so that
      // text covers the whole number.
      if (m > (std::numeric_limits<std::uint64_t>::max() - d) / 10) out.overflow = true;
      m = m * 10 + d;
      ++pos_;
    }
    out.magnitude = out.overflow ? 0 : m;
  }
  if (pos_ < n && text_[pos_] == '.') {
    out.integer = false;
    ++pos_;
    if (pos_ >= n) return fail_at(n, "EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    out.integer = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return fail_at(n, "EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  out.text = text_.substr(start, pos_ - start);
  return true;
}

bool Reader::read_number(Number& out, std::string_view expected) {
  if (failed_) return false;
  if (peek() != Token::Number) return type_error(expected);
  return scan_number(out);
}

// Goes by spelling, not value: 1.0 and 1e3 are refused as floating point, while -0 is accepted as
// 0.
bool Reader::read_u64(std::uint64_t& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  const std::size_t at = static_cast<std::size_t>(n.text.data() - text_.data());
  if (!n.integer) return fail_at(at, "invalid type: floating point `" + std::string(n.text) + "`, expected " + std::string(expected));
  if (n.overflow || (n.negative && n.magnitude != 0)) {
    return fail_at(at, "invalid value: integer `" + std::string(n.text) + "`, expected " + std::string(expected));
  }
  out = n.magnitude;
  return true;
}

bool Reader::read_u32(std::uint32_t& out, std::string_view expected) {
  std::uint64_t v = 0;
  // Skips whitespace so that the saved position is the number's first byte; the error text is cut
  // from there to pos_.
  peek();
  const std::size_t at = pos_;
  if (!read_u64(v, expected)) return false;
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    return fail_at(at, "invalid value: integer `" + std::string(text_.substr(at, pos_ - at)) + "`, expected " +
                           std::string(expected));
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool Reader::read_i32(std::int32_t& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  const std::size_t at = static_cast<std::size_t>(n.text.data() - text_.data());
  if (!n.integer) return fail_at(at, "invalid type: floating point `" + std::string(n.text) + "`, expected " + std::string(expected));
  // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
  const std::uint64_t limit = n.negative ? 0x80000000ULL : 0x7FFFFFFFULL;
  if (n.overflow || n.magnitude > limit) {
    return fail_at(at, "invalid value: integer `" + std::string(n.text) + "`, expected " + std::string(expected));
  }
  out = n.negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(n.magnitude))
                   : static_cast<std::int32_t>(n.magnitude);
  return true;
}

bool Reader::number_to_f64(const Number& n, double& out) {
  // Integers up to 2^53 are exact in a double, so the text need not be parsed again. -0 keeps its
  // sign as -0.0.
  if (n.integer && !n.overflow && n.magnitude <= (1ULL << 53)) {
    const double v = static_cast<double>(n.magnitude);
    out = n.negative ? -v : v;
    return true;
  }
  double v = 0;
  const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  // from_chars reports too large and too small alike and leaves v unchanged, so the text decides:
  // 1e400 fails, while -1e-400 becomes -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude_too_large(n.text)) {
      return fail_at(static_cast<std::size_t>(n.text.data() - text_.data()), "number out of range");
    }
    v = n.negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != n.text.data() + n.text.size()) {
    return fail_at(static_cast<std::size_t>(n.text.data() - text_.data()), "invalid number");
  }
  out = v;
  return true;
}

bool Reader::read_f64(double& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  return number_to_f64(n, out);
}

bool Reader::enter(char open, std::string_view expected) {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != open) return type_error(expected);
  // Each open container holds one unit, given back at its closing bracket, which bounds the
  // recursion of skip_value and read_value. Starting from 3, two levels open and the third fails.
  if (budget_ <= 1) return fail("recursion limit exceeded");
  --budget_;
  ++pos_;
  first_ = true;
  return true;
}

bool Reader::enter_object(std::string_view expected) { return enter('{', expected); }
bool Reader::enter_array(std::string_view expected) { return enter('[', expected); }

// On Item, pos_ is past the colon and the caller must consume one value before the next call. key
// may be a view into scratch_, so it has to be copied if it is needed after another string is
// decoded.
Step Reader::next_key(std::string_view& key) {
  if (failed_) return Step::Error;
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing an object"), Step::Error;
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    ++budget_;
    // first_ is shared by all depths. Closing an inner container means that the outer one now has
    // an item, so in [{},1] a comma must come next; left true, the comma would be taken for the
    // start of a value.
    first_ = false;
    return Step::End;
  }
  if (!first_) {
    if (c != ',') return fail("expected `,` or `}`"), Step::Error;
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing an object"), Step::Error;
    c = text_[pos_];
    if (c == '}') return fail("trailing comma"), Step::Error;
  }
  if (c != '"') return fail("key must be a string"), Step::Error;
  if (!scan_string(key, true)) return Step::Error;
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing an object"), Step::Error;
  if (text_[pos_] != ':') return fail("expected `:`"), Step::Error;
  ++pos_;
  first_ = false;
  return Step::Item;
}

// On Item the element is not yet checked: pos_ is on its first byte. A comma straight after the
// opening bracket, as in [,1], is therefore refused by the read that follows.
Step Reader::next_element() {
  if (failed_) return Step::Error;
  skip_ws();
  if (pos_ >= text_.size()) return fail("EOF while parsing a list"), Step::Error;
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    ++budget_;
    first_ = false;
    return Step::End;
  }
  if (!first_) {
    if (c != ',') return fail("expected `,` or `]`"), Step::Error;
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing a value"), Step::Error;
    if (text_[pos_] == ']') return fail("trailing comma"), Step::Error;
  }
  first_ = false;
  return Step::Item;
}

// Runs inside an open array and consumes its closing bracket. It adds to count instead of setting
// it, so a caller can include elements it has already read.
bool Reader::count_rest(std::size_t& count) {
  for (;;) {
    switch (next_element()) {
      case Step::End:
        return true;
      case Step::Error:
        return false;
      case Step::Item:
        if (!skip_value()) return false;
        ++count;
        break;
    }
  }
}

// Checks the value but hands it back undecoded, as a view into text_ with its inner spaces and
// quotes. peek runs first so that offset lands on the value and not on whitespace before it.
bool Reader::capture_value(std::string_view& raw, std::size_t& offset) {
  if (failed_) return false;
  peek();
  offset = pos_;
  if (!skip_value()) return false;
  raw = text_.substr(offset, pos_ - offset);
  return true;
}

// Skipping still checks syntax, number range and UTF-8. Object keys are decoded on the way, so a
// key view obtained earlier may change.
bool Reader::skip_value() {
  if (failed_) return false;
  switch (peek()) {
    case Token::Null:
      return expect_literal("null");
    case Token::Bool:
      return expect_literal(text_[pos_] == 't' ? "true" : "false");
    case Token::Number: {
      Number n;
      if (!scan_number(n)) return false;
      // Out-of-range floats fail wherever they stand, skipped or not.
      double ignored;
      // Integers beyond 64 bits also go through the conversion, so one with 400 digits fails.
      return (n.integer && !n.overflow) || number_to_f64(n, ignored);
    }
    case Token::String: {
      std::string_view ignored;
      return scan_string(ignored, false);
    }
    case Token::Array: {
      if (!enter_array()) return false;
      for (;;) {
        const Step s = next_element();
        if (s == Step::End) return true;
        if (s == Step::Error || !skip_value()) return false;
      }
    }
    case Token::Object: {
      if (!enter_object()) return false;
      std::string_view key;
      for (;;) {
        const Step s = next_key(key);
        if (s == Step::End) return true;
        if (s == Step::Error || !skip_value()) return false;
      }
    }
    case Token::End:
      return fail("EOF while parsing a value");
    default:
      return fail("expected value");
  }
}

// On failure, out may hold a partly built tree. Integers become unsigned when not negative and
// signed down to -2^63; beyond either range they become a double.
bool Reader::read_value(nlohmann::json& out) {
  if (failed_) return false;
  switch (peek()) {
    case Token::Null:
      if (!expect_literal("null")) return false;
      out = nullptr;
      return true;
    case Token::Bool: {
      bool b = false;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case Token::Number: {
      Number n;
      if (!scan_number(n)) return false;
      if (n.integer && !n.overflow) {
        if (!n.negative || n.magnitude == 0) {
          out = static_cast<nlohmann::json::number_unsigned_t>(n.magnitude);
          return true;
        }
        if (n.magnitude <= (1ULL << 63)) {
          // Negating one less and then subtracting 1 reaches -2^63 without passing through +2^63,
          // which std::int64_t cannot hold. For 5 this is -4 - 1.
          out = static_cast<nlohmann::json::number_integer_t>(-static_cast<std::int64_t>(n.magnitude - 1) - 1);
          return true;
        }
      }
      double d = 0;
      if (!number_to_f64(n, d)) return false;
      out = d;
      return true;
    }
    case Token::String: {
      std::string_view s;
      if (!scan_string(s, true)) return false;
      out = std::string(s);
      return true;
    }
    case Token::Array: {
      if (!enter_array()) return false;
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      for (;;) {
        const Step s = next_element();
        if (s == Step::End) return true;
        if (s == Step::Error) return false;
        arr.emplace_back();
        if (!read_value(arr.back())) return false;
      }
    }
    case Token::Object: {
      if (!enter_object()) return false;
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      // Reading the value may overwrite what this view points to, so the map gets its own copy of
      // the key first.
      std::string_view key;
      for (;;) {
        const Step s = next_key(key);
        if (s == Step::End) return true;
        if (s == Step::Error) return false;
        // A repeated key keeps the later value.
        nlohmann::json& slot = obj[std::string(key)];
        slot = nullptr;
        if (!read_value(slot)) return false;
      }
    }
    case Token::End:
      return fail("EOF while parsing a value");
    default:
      return fail("expected value");
  }
}

// Reads stop right after their value, so without this call the 2 in "1 2" would go unnoticed.
// Trailing whitespace is accepted.
bool Reader::finish() {
  if (failed_) return false;
  skip_ws();
  if (pos_ < text_.size()) return fail("trailing characters");
  return true;
}

}  // namespace base::json
