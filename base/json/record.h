#pragma once
// Table-driven record readers on top of Reader.
//
// A record is described by a RecordTable: its name and one Field per member in declaration order
// (key, required or not, and how the member's value is read). read_record then accepts
//  - an object: keys matched byte for byte; unknown keys have their value skipped (it must still be
//    well-formed); a key of the table seen twice fails with "duplicate field `k`" before its value
//    is read; at the closing brace the first required key missing, in declaration order, fails
//    with "missing field `k`";
//  - an array of the member values in declaration order: when it ends before a required member,
//    "invalid length I, expected struct X with N elements" (I the position of that member); more
//    than N values fail the same way with the count given.
// Members not given keep what the record's default constructor put there.
//
// Values are read by the read_into overloads below (found by argument-dependent lookup for records
// of other namespaces, which define `bool read_into(Reader&, Record&)` next to their records).
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "base/result.h"

namespace base::json {

template <class T>
struct Field {
  std::string_view key;
  bool required;
  bool (*read)(Reader&, T&);
};

template <class T, std::size_t N>
struct RecordTable {
  // The expectation in type errors, such as "struct Platform".
  std::string_view expecting;
  std::array<Field<T>, N> fields;
};

// Index of `key` in the record's key table, or -1 for a key to skip.
template <class T, std::size_t N>
int field_id(const RecordTable<T, N>& table, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table.fields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// Scalars, strings and free values.
inline bool read_into(Reader& r, std::string& out) { return r.read_string(out); }
inline bool read_into(Reader& r, bool& out) { return r.read_bool(out); }
inline bool read_into(Reader& r, std::uint32_t& out) { return r.read_u32(out); }
inline bool read_into(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
inline bool read_into(Reader& r, std::int32_t& out) { return r.read_i32(out); }
inline bool read_into(Reader& r, double& out) { return r.read_f64(out); }
inline bool read_into(Reader& r, nlohmann::json& out) { return r.read_value(out); }

// An object of strings; a repeated key keeps the later value; sorted by key in byte order.
bool read_string_map(Reader& r, std::map<std::string, std::string>& out);
inline bool read_into(Reader& r, std::map<std::string, std::string>& out) { return read_string_map(r, out); }

template <class T>
bool read_into(Reader& r, std::vector<T>& out);
template <class T>
bool read_into(Reader& r, std::optional<T>& out);

// A JSON array, each element read as T, in order.
template <class T>
bool read_into(Reader& r, std::vector<T>& out) {
  if (!r.enter_array("a sequence")) return false;
  for (;;) {
    switch (r.next_element()) {
      case Step::End:
        return true;
      case Step::Error:
        return false;
      case Step::Item:
        out.emplace_back();
        if (!read_into(r, out.back())) return false;
        break;
    }
  }
}

// Null gives absent; anything else is read as T.
template <class T>
bool read_into(Reader& r, std::optional<T>& out) {
  if (r.peek() == Token::Null) {
    out.reset();
    return r.read_null();
  }
  T value{};
  if (!read_into(r, value)) return false;
  out = std::move(value);
  return true;
}

namespace detail {
template <auto M>
struct MemberOf;
template <class C, class V, V C::*M>
struct MemberOf<M> {
  using Class = C;
};
template <auto M>
bool read_member(Reader& r, typename MemberOf<M>::Class& rec) {
  return read_into(r, rec.*M);
}
}  // namespace detail

inline constexpr bool kRequired = true;

// The table entry of a member read by read_into: field<&Platform::id>("id", kRequired).
template <auto M>
constexpr Field<typename detail::MemberOf<M>::Class> field(std::string_view key, bool required = false) {
  return {key, required, &detail::read_member<M>};
}

namespace detail {
std::string length_expectation(std::string_view expecting, std::size_t n);
}

// The rest of an array already entered, its elements being the record's members in order after
// `before` elements that the caller read itself (a tag, say); the closing bracket is consumed.
// Too few or too many elements fail with "invalid length" counting the caller's ones too.
template <class T, std::size_t N>
bool read_record_elements(Reader& r, const RecordTable<T, N>& table, T& out, std::size_t before) {
  const std::size_t n = N + before;
  for (std::size_t i = 0; i < N; ++i) {
    const Step s = r.next_element();
    if (s == Step::Error) return false;
    if (s == Step::End) {
      for (std::size_t j = i; j < N; ++j) {
        if (table.fields[j].required) {
          return r.fail_at(r.offset() - 1, "invalid length " + std::to_string(j + before) + ", expected " +
                                               detail::length_expectation(table.expecting, n));
        }
      }
      return true;
    }
    if (!table.fields[i].read(r, out)) return false;
  }
  std::size_t extra = 0;
  if (!r.count_rest(extra)) return false;
  if (extra > 0) {
    return r.fail_at(r.offset() - 1, "invalid length " + std::to_string(n + extra) + ", expected " +
                                         detail::length_expectation(table.expecting, n));
  }
  return true;
}

template <class T, std::size_t N>
bool read_record(Reader& r, const RecordTable<T, N>& table, T& out) {
  static_assert(N <= 64, "the seen-keys mask holds 64 members");
  const Token t = r.peek();
  if (t == Token::Object) {
    if (!r.enter_object(table.expecting)) return false;
    std::uint64_t seen = 0;
    std::string_view key;
    for (;;) {
      const Step s = r.next_key(key);
      if (s == Step::End) break;
      if (s == Step::Error) return false;
      const int id = field_id(table, key);
      if (id < 0) {
        if (!r.skip_value()) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << id;
      if (seen & bit) return r.fail("duplicate field `" + std::string(key) + "`");
      seen |= bit;
      if (!table.fields[static_cast<std::size_t>(id)].read(r, out)) return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (table.fields[i].required && !(seen & (std::uint64_t{1} << i))) {
        return r.fail_at(r.offset() - 1, "missing field `" + std::string(table.fields[i].key) + "`");
      }
    }
    return true;
  }
  if (t == Token::Array) {
    if (!r.enter_array(table.expecting)) return false;
    return read_record_elements(r, table, out, 0);
  }
  return r.type_error(table.expecting);
}

// One whole document read as T (by read_into) followed by nothing but whitespace. The error text is
// the reader's message with its line and column.
template <class T>
Result<T> read_document(std::string_view text) {
  Reader r(text);
  T value{};
  if (!read_into(r, value) || !r.finish()) return err(r.error().describe());
  return value;
}

}  // namespace base::json
