#pragma once
// Everything a person or program needs to use the Runtime API, built fresh for each request.
#include <nlohmann/json.hpp>

#include "app/src/runtime/runtime_state.h"

namespace app {

nlohmann::json connection_info(RuntimeState& state);
nlohmann::json connect_endpoint(const std::string& key, const std::string& origin, const std::string& scope,
                                const std::string& reachable_from, const std::string& iface,
                                const std::string& address);
// (address_rank of "address", the address text); a missing or non-text address counts as "".
std::pair<int, std::string> endpoint_sort_key(const nlohmann::json& object);

}  // namespace app
