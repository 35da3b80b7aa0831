/*
 * Reads a JSON object of strings straight into a map, and words the expectation used when a record
 * array has the wrong length.
 */
#include "base/json/record.h"

namespace base::json {

bool read_string_map(Reader& r, std::map<std::string, std::string>& out) {
  if (!r.enter_object("a map")) return false;
  std::string_view key;
  std::string owned_key;
  for (;;) {
    switch (r.next_key(key)) {
      case Step::End:
        return true;
      case Step::Error:
        return false;
      case Step::Item: {
        // The key view dies at the next reader call, so it is copied before read_string runs.
        owned_key.assign(key);
        std::string value;
        if (!r.read_string(value)) return false;
        out.insert_or_assign(owned_key, std::move(value));
        break;
      }
    }
  }
}

namespace detail {
std::string length_expectation(std::string_view expecting, std::size_t n) {
  return std::string(expecting) + " with " + std::to_string(n) + " elements";
}
}  // namespace detail

}  // namespace base::json
