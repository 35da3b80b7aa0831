#pragma once
// A strict pull reader over one JSON text. The records of the release manifest, the payload
// overlay index and the installer's own files are read through it, straight from the bytes, in one
// pass; only free JSON values become nlohmann trees.
//
// Rules that hold for every read: whitespace is space, tab, LF and CR (a byte-order mark is not
// whitespace); strings must be valid UTF-8 (escapes decoded, lone surrogates and raw control
// characters refused), skipped strings included; numbers follow the JSON grammar exactly; every
// array or object opened takes one unit of a budget of 128 and opening one when a single unit is
// left fails ("recursion limit exceeded"), whether the value is read, skipped or kept as a tree.
//
// The first failure is kept (with its byte offset); every later call fails at once, so callers just
// return false upwards. Not thread-safe; the text must outlive the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::json {

// Why and where a read stopped. Line and column count from 1; the column counts bytes.
struct ReadError {
  std::string message;
  std::size_t offset = 0;
  std::size_t line = 0;
  std::size_t column = 0;
  // "message at line L column C".
  std::string describe() const;
};

// What the next value is, judged by its first byte.
enum class Token { End, Null, Bool, Number, String, Array, Object, Invalid };

// Result of stepping through an object's keys or an array's elements.
enum class Step { Item, End, Error };

// A scanned number token. `integer`: written without fraction or exponent; then `magnitude` holds
// its absolute value unless `overflow` (more than 64 bits).
struct Number {
  std::string_view text;
  bool negative = false;
  bool integer = true;
  bool overflow = false;
  std::uint64_t magnitude = 0;
};

class Reader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit Reader(std::string_view text) : text_(text) {}
  // A reader with another nesting budget: arrays and objects may nest `depth_budget - 1` deep.
  Reader(std::string_view text, int depth_budget) : text_(text), budget_(depth_budget) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips whitespace and tells what comes next (End at the end of the text).
  Token peek();

  // Scalars. Each skips whitespace first. A value of another JSON type fails with
  // "invalid type: <what was found>, expected <expected>" at the value's first byte.
  bool read_null(std::string_view expected = "unit");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  bool read_string(std::string& out, std::string_view expected = "a string");
  // Non-negative integers only: a negative one fails as an invalid value, one with a fraction or
  // exponent as an invalid type; above the type's range as an invalid value.
  bool read_u64(std::uint64_t& out, std::string_view expected = "u64");
  bool read_u32(std::uint32_t& out, std::string_view expected = "u32");
  // Integers from -2^31 to 2^31-1.
  bool read_i32(std::int32_t& out, std::string_view expected = "i32");
  // Any number, integers converted. A magnitude too large for a double fails ("number out of
  // range"); one too small reads as zero.
  bool read_f64(double& out, std::string_view expected = "f64");
  // The raw number token, for callers with their own conversion.
  bool read_number(Number& out, std::string_view expected = "a number");

  // Containers. enter_* consumes the opening bracket and takes one unit of the budget; the matching
  // next_* call that returns End consumes the closing one and gives the unit back.
  bool enter_object(std::string_view expected = "a map");
  bool enter_array(std::string_view expected = "a sequence");
  // Inside an object: the next key (escapes decoded) with its colon consumed, or the end. The view
  // stays valid until the next call on this reader.
  Step next_key(std::string_view& key);
  // Inside an array: whether another element follows (left unread), or the end.
  Step next_element();
  // Remaining elements of the current array, skipped and counted, the closing bracket consumed.
  bool count_rest(std::size_t& count);

  // Reads through one value of any kind, which must be well-formed.
  bool skip_value();
  // skip_value that also hands back the value's text (from its first byte), to be read again by a
  // reader of its own; `offset` is where it starts in this reader's text.
  bool capture_value(std::string_view& raw, std::size_t& offset);
  // One value as a tree: objects sorted by key with the later of repeated keys kept; integers kept
  // as unsigned or negative integers (floats when beyond 64 bits), other numbers as doubles.
  bool read_value(nlohmann::json& out);

  // After the root value only whitespace may follow ("trailing characters").
  bool finish();

  // Failure. The first one is kept; these always return false.
  bool fail(std::string message);
  bool fail_at(std::size_t offset, std::string message);
  // "invalid type: <next value>, expected <expected>", at the next value.
  bool type_error(std::string_view expected);

  bool failed() const { return failed_; }
  // Valid once failed(); line and column filled in.
  const ReadError& error() const { return error_; }
  std::size_t offset() const { return pos_; }

 private:
  void skip_ws();
  bool enter(char open, std::string_view expected);
  // Scans a string whose opening quote is at pos_; the decoded text is left in `out` (a view into
  // the text when nothing needed decoding, else into scratch_). With `keep` false only validates.
  bool scan_string(std::string_view& out, bool keep);
  bool scan_number(Number& out);
  bool expect_literal(std::string_view word);
  bool number_to_f64(const Number& n, double& out);
  std::string describe_next();

  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kDepthBudget;
  // Whether the innermost open container has yielded no item yet (see next_key/next_element).
  bool first_ = false;
  bool failed_ = false;
  ReadError error_;
  std::string scratch_;
};

}  // namespace base::json
