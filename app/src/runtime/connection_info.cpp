/*
 * Builds the JSON that tells a client how to reach the runtime: the key, the URLs, the hotspot
 * state and the text for a QR code. The loopback endpoint comes first, then the listeners that
 * work, in sorted order; the first of those, if there is one, supplies the QR link. The key
 * appears in api_key, in each connect_url and in the QR text, so the whole result must be handled
 * as a secret.
 */
#include "app/src/runtime/connection_info.h"

#include <fmt/format.h>

#include "app/src/runtime/lan_addresses.h"
#include "app/src/runtime/listeners.h"

namespace app {
namespace {

// Gives the empty text for a member that is absent or not a string, so callers need no check of
// their own.
std::string text_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Pairs compare by rank first, then by address as text, so between equal ranks an address ending
// in .10 comes before the same one ending in .9. A value that is no object is ranked as an empty
// address.
std::pair<int, std::string> endpoint_sort_key(const nlohmann::json& object) {
  const std::string address = object.is_object() ? text_member(object, "address") : std::string();
  return {address_rank(address), address};
}

// `origin` must have no trailing slash, since each path is appended directly. The key follows "#"
// in connect_url, and browsers do not send that part of a URL to the server.
nlohmann::json connect_endpoint(const std::string& key, const std::string& origin, const std::string& scope,
                                const std::string& reachable_from, const std::string& iface,
                                const std::string& address) {
  return {{"address", address},
          {"base_url", origin + "/v1"},
          {"chat_url", origin + "/v1/chat/completions"},
          {"connect_url", origin + "/connect#k=" + key},
          {"health_url", origin + "/healthz"},
          {"iface", iface},
          {"models_url", origin + "/v1/models"},
          {"origin", origin},
          {"reachable_from", reachable_from},
          {"scope", scope}};
}

nlohmann::json connection_info(RuntimeState& state) {
  const std::string key = current_api_key(state);
  const nlohmann::json status = runtime_status(state);
  nlohmann::json endpoints = nlohmann::json::array();
  endpoints.push_back(connect_endpoint(key, fmt::format("http://127.0.0.1:{}", state.port), "local",
                                       "this computer", "lo", "127.0.0.1"));
  // Sorted as a copy because `status` is const. Indexing a const object does not check for the
  // key, so runtime_status must supply "listeners", "enabled" and "addresses".
  std::vector<nlohmann::json> listeners(status["listeners"].begin(), status["listeners"].end());
  std::stable_sort(listeners.begin(), listeners.end(),
                   [](const auto& a, const auto& b) { return endpoint_sort_key(a) < endpoint_sort_key(b); });
  for (const auto& l : listeners) {
    const auto listening = l.find("listening");
    const auto error = l.find("error");
    // A listener is offered only if "listening" is the boolean true and "error" is absent or null;
    // otherwise clients would be given a URL that may not answer.
    if (listening == l.end() || !listening->is_boolean() || !listening->get<bool>()) continue;
    if (error != l.end() && !error->is_null()) continue;
    endpoints.push_back(connect_endpoint(key, text_member(l, "url"), "lan", "this network", text_member(l, "iface"),
                                         text_member(l, "address")));
  }
  // Loopback was pushed unconditionally, so element 0 exists. The pointer refers into `endpoints`,
  // which must not grow from here on, as growth could move its elements.
  const nlohmann::json* primary = &endpoints[0];
  for (const auto& e : endpoints) {
    if (e["scope"] == "lan") {
      primary = &e;
      break;
    }
  }
  // False when no listener passed the tests above, even if the hotspot is enabled; the note and
  // link then describe loopback.
  const bool lan = (*primary)["scope"] == "lan";
  nlohmann::json qr = {
      {"note", lan ? "Scan with any phone camera on this network: the page shows the URL and key, ready to copy or "
                     "paste."
                   : "Hotspot mode is off, so this link only opens on this computer. Turn it on to serve other "
                     "devices."},
      {"scope", (*primary)["scope"]},
      {"text", (*primary)["connect_url"]}};
  return {{"api_key", key},
          {"api_key_header", "Authorization: Bearer <api_key>"},
          {"endpoints", endpoints},
          {"hotspot",
           {{"enabled", status["enabled"]}, {"port", state.port}, {"starting", false}, {"would_serve", status["addresses"]}}},
          {"model", "corvantis/auto"},
          {"models",
           {"corvantis/auto", "corvantis/fast", "corvantis/deep", "corvantis/cheap", "corvantis/local", "corvantis/fusion"}},
          {"object", "corvantis.connect"},
          {"qr", std::move(qr)},
          {"version", 1}};
}

}  // namespace app
