#pragma once
// The one way both programs write a JSON value as text: compact, object keys in ascending byte
// order (nlohmann's default json), text outside ASCII as UTF-8, invalid UTF-8 from outside
// replaced (U+FFFD), so writing never throws. Any thread.
#include <string>

#include <nlohmann/json.hpp>

namespace base::json {

inline std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace base::json
