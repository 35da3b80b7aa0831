/*
 * Finds a provider's row by a linear search of the fixed table and picks the headers that carry
 * its key by comparing ids.
 */
#include "app/src/common/providers.h"

namespace app {

const CloudProvider* find_cloud_provider(std::string_view id) {
  for (const auto& p : CLOUD_PROVIDERS) {
    // The pointer leads into the constexpr table, so it stays valid for the whole run and nobody
    // frees it.
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::vector<base::http::Header> cloud_key_headers(const CloudProvider& provider, std::string_view key) {
  const auto bearer = [&] { return base::http::Header{"Authorization", "Bearer " + std::string(key)}; };
  if (provider.id == "anthropic") return {{"x-api-key", std::string(key)}};
  if (provider.id == "google") return {{"x-goog-api-key", std::string(key)}};
  if (provider.id == "opencode-go") return {bearer(), {"x-api-key", std::string(key)}};
  // Ids without a case above (nvidia, openai, openrouter, xai) get the bearer header alone.
  return {bearer()};
}

}  // namespace app
