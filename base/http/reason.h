#pragma once
// Reason phrases of the status lines the programs write: the server's own answers and the status
// lines a relay writes itself. One table; pure functions, any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace base::http {

// The registered phrase of `status` ("OK", "Not Found", "Method Not Allowed", ...), and
// "Overloaded" for 529; nothing for a status without a phrase.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// What the server writes in the status lines of respond(): reason_phrase, else "Unknown".
std::string_view standard_reason(std::uint16_t status);

// What the app's relays write in the status lines of the answers they pass on: reason_phrase for
// the statuses they name (200, 201, 204, 400-404, 408, 409, 413, 422, 429, 500, 502-504, 529),
// "Status" for every other one, 405 included.
std::string_view relay_reason(std::uint16_t status);

}  // namespace base::http
