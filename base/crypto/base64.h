#pragma once
// Standard base64 (RFC 4648 section 4: A-Z a-z 0-9 + /, "=" padding).
#include <optional>
#include <string>
#include <string_view>

namespace base::crypto {

// Padded standard base64 of `bytes`.
std::string base64_encode(std::string_view bytes);

// Decodes canonical base64 only: a length that is a multiple of 4, "=" only as the last one or
// two characters of the text, the unused bits of the last group zero, and nothing outside the
// alphabet (no white space, no line breaks, no URL-safe letters). Nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace base::crypto
