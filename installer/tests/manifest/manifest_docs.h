#pragma once
// Small manifest texts shared by the manifest tests.
#include <string>
#include <string_view>

#include "base/result.h"

namespace installer::testing {

// The four required root keys with the least their records need; `extra` is spliced in as further
// root members (each preceded by a comma), `components` is the components array's inside.
inline std::string manifest_with(std::string_view extra, std::string_view components = "") {
  std::string s =
      R"({"schema": 1, "platform": {"id": "mac-m1", "name": "Q", "os": "macos", "channel": "M1+"},)"
      R"( "remote": {"base": "https://feed.example/"}, "components": [)";
  s += components;
  s += "]";
  if (!extra.empty()) {
    s += ", ";
    s += extra;
  }
  s += "}";
  return s;
}

// The reader's message without " at line L column C", or "ok".
template <class T>
std::string message_of(const base::Result<T>& r) {
  if (r.ok()) return "ok";
  const auto at = r.error().rfind(" at line ");
  return r.error().substr(0, at);
}

}  // namespace installer::testing
