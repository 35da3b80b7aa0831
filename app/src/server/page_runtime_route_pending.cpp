// The page's runtime and bridge routes are not served yet: after the token check they answer
// like any unknown route.
#include <nlohmann/json.hpp>

#include "app/src/server/page_api.h"
#include "app/src/server/page_runtime_route.h"

namespace app {

void handle_page_runtime_route(std::shared_ptr<RuntimeState>, std::unique_ptr<base::http::Request> req,
                               std::string, std::string, std::optional<std::string>) {
  page_json_reply(*req, 404, nlohmann::json{{"error", "no such route"}});
}

}  // namespace app
