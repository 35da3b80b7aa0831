#pragma once
// Calls to the app's own Runtime API on 127.0.0.1, made the way an outside client makes them: the
// page's key check and the self-test. Blocking: each wait for a byte of the answer lasts at most
// 180 s; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace app {

struct OwnRuntimeCall {
  std::string method = "GET";
  std::string path;                          // with its query, as sent
  std::optional<std::string> key;            // sent as "Authorization: Bearer <key>"
  std::string user_agent;                    // empty: none
  std::optional<std::string> json_body;      // sent with Content-Type: application/json
};

struct OwnRuntimeAnswer {
  std::uint16_t status = 0;
  std::string body;  // de-chunked; invalid UTF-8 replaced; shortened when the answer broke off
};

// The answer, or the client's error when no answer head came (nothing listening, a refused or
// broken exchange). An answer that breaks off after its head comes back with what had arrived.
base::Result<OwnRuntimeAnswer> call_own_runtime(std::uint16_t port, const OwnRuntimeCall& call);

// A GET of `path` with the key when given; status 0 and an empty body when no answer came.
OwnRuntimeAnswer get_own_runtime(std::uint16_t port, const std::string& path, const std::optional<std::string>& key);

}  // namespace app
