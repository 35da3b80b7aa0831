// The page's runtime and bridge routes, handed to the runtime's own handler on this route thread.
#include "app/src/runtime/page_runtime_routes.h"
#include "app/src/server/page_runtime_route.h"

namespace app {

void handle_page_runtime_route(const std::shared_ptr<RuntimeState>& runtime, base::http::Request& req,
                               const std::string& method, const std::string& route,
                               const std::optional<std::string>& query) {
  handle_page_runtime_route(*runtime, req, method, route, query);
}

}  // namespace app
