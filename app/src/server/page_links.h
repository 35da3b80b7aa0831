#pragma once
// What the page server and the page API reach of the cloud side (key store, relay) and of the
// runtime side (the page's runtime and bridge routes). Each call is one function, so the
// router's code stays the same whichever implementation is linked.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/server.h"
#include "base/result.h"

namespace app {

struct CloudContext;
struct RuntimeState;

// The providers with a usable key, sorted; empty when the store is not open. Takes the key-store
// lock itself.
std::vector<std::string> page_providers_with_keys(const std::shared_ptr<CloudContext>& cloud);
// Why the key store could not be opened; nothing when it opened.
std::optional<std::string> page_key_store_error(const std::shared_ptr<CloudContext>& cloud);
// Stores (or, for blank text, clears) a provider's key: the providers with keys afterwards, or
// the key store's error text.
base::Result<std::vector<std::string>> page_key_store_set(const std::shared_ptr<CloudContext>& cloud,
                                                          const std::string& provider, const std::string& value);
// Relays one cloud call and answers the request; runs on the calling (relay) thread.
void page_relay_cloud_call(std::unique_ptr<base::http::Request> req, std::string provider, std::string path,
                           std::optional<std::string> query, std::shared_ptr<CloudContext> cloud);

// Handles one request of the page's runtime or bridge routes and answers it; runs on the
// calling (route) thread and may wait there (a bridge long poll).
void handle_page_runtime_route(std::shared_ptr<RuntimeState> runtime, std::unique_ptr<base::http::Request> req,
                               std::string method, std::string route, std::optional<std::string> query);

}  // namespace app
