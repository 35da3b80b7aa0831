#pragma once
// The page's runtime and bridge routes, as the page API hands them over: one request per call,
// on a thread of its own.
#include <memory>
#include <optional>
#include <string>

#include "base/http/server.h"

namespace app {

struct RuntimeState;

// Handles one request of the page's runtime or bridge routes and answers it; runs on the
// calling (route) thread and may wait there (a bridge long poll).
void handle_page_runtime_route(const std::shared_ptr<RuntimeState>& runtime, base::http::Request& req,
                               const std::string& method, const std::string& route,
                               const std::optional<std::string>& query);

}  // namespace app
