// The cloud side (key store and relay) is not linked in yet: no store is open, and cloud calls
// are answered as the relay answers a provider it does not know.
#include <nlohmann/json.hpp>

#include "app/src/server/page_api.h"
#include "app/src/server/page_links.h"

namespace app {

std::vector<std::string> page_providers_with_keys(const std::shared_ptr<CloudContext>&) { return {}; }

std::optional<std::string> page_key_store_error(const std::shared_ptr<CloudContext>&) {
  return std::string("not opened");
}

base::Result<std::vector<std::string>> page_key_store_set(const std::shared_ptr<CloudContext>&,
                                                          const std::string&, const std::string&) {
  return base::err("key_store_unavailable: not opened");
}

void page_relay_cloud_call(std::unique_ptr<base::http::Request> req, std::string provider, std::string,
                           std::optional<std::string>, std::shared_ptr<CloudContext>) {
  page_text_reply(*req, 404, "application/json; charset=utf-8",
                  nlohmann::json{{"error",
                                  {{"code", "unknown_provider"},
                                   {"message", provider + " is not a cloud provider of this app"},
                                   {"type", "unknown_provider"}}}}
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  {static_header("Cache-Control", "no-store")});
}

}  // namespace app
