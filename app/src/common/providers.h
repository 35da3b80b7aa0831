#pragma once
// The seven cloud providers the relay knows, in a fixed order. Lookup is by exact id.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/server.h"

namespace app {

struct CloudProvider {
  std::string_view id;
  std::string_view display_name;              // used in messages
  std::string_view base_url;                  // "https://" + public API host, no path, no slash
  std::span<const std::string_view> prefixes;  // the API paths a page may call
};

namespace detail {
inline constexpr std::string_view kV1[] = {"/v1/"};
inline constexpr std::string_view kGoogle[] = {"/v1beta/", "/v1/"};
inline constexpr std::string_view kOpenRouter[] = {"/api/v1/"};
inline constexpr std::string_view kZen[] = {"/zen/"};
}  // namespace detail

inline constexpr std::array<CloudProvider, 7> CLOUD_PROVIDERS = {{
    {"nvidia", "NVIDIA", "https://integrate.api.nvidia.com", detail::kV1},
    {"openai", "OpenAI", "https://api.openai.com", detail::kV1},
    {"anthropic", "Anthropic", "https://api.anthropic.com", detail::kV1},
    {"google", "Google", "https://generativelanguage.googleapis.com", detail::kGoogle},
    {"openrouter", "OpenRouter", "https://openrouter.ai", detail::kOpenRouter},
    {"opencode-go", "OpenCode Go", "https://opencode.ai", detail::kZen},
    {"xai", "xAI", "https://api.x.ai", detail::kV1},
}};

// The row of `id` (exact, case-sensitive), or nullptr.
const CloudProvider* find_cloud_provider(std::string_view id);

// The header(s) that carry `key` to the provider, in the order they are sent:
// "Authorization: Bearer <key>" and/or the bare key in "x-api-key" / "x-goog-api-key".
std::vector<base::http::Header> cloud_key_headers(const CloudProvider& provider, std::string_view key);

}  // namespace app
