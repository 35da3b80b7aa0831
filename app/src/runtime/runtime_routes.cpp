/*
 * Turns the results of key rotation, the hotspot switch and the status queries into JSON replies.
 * Each handler sends one reply on every path, with the call's extra headers, and returns answered,
 * so nothing is passed on to the page.
 */
#include "app/src/runtime/runtime_routes.h"

#include "app/src/runtime/api_key.h"
#include "app/src/runtime/bridge_readers.h"
#include "app/src/runtime/connection_info.h"
#include "app/src/runtime/hotspot.h"
#include "app/src/runtime/listeners.h"

namespace app {

Handled rotate_key_route(RuntimeCall& call) {
  auto key = rotate_api_key(call.state);
  if (!key) {
    api_error_reply(call.req, 500, "token_rotate_failed", key.error(), call.extra);
  } else {
    json_reply(call.req, 200, token_rotation_reply(call.state, *key), call.extra);
  }
  return Handled::answered;
}

Handled hotspot_switch_route(RuntimeCall& call) {
  const auto enabled = read_enabled_flag(parse_json_text(call.body));
  if (!enabled) {
    api_error_reply(call.req, 400, "invalid_request", msg::invalid_request, call.extra);
    return Handled::answered;
  }
  // Reached only with a flag that was read, so a rejected body leaves the switch untouched. The
  // reply shows the status set_hotspot returned, without a second query.
  auto status = set_hotspot(call.state, *enabled);
  if (!status) {
    api_error_reply(call.req, 500, "hotspot_failed", status.error(), call.extra);
  } else {
    json_reply(call.req, 200, *status, call.extra);
  }
  return Handled::answered;
}

Handled hotspot_status_route(RuntimeCall& call) {
  json_reply(call.req, 200, runtime_status(call.state), call.extra);
  return Handled::answered;
}

Handled connect_info_route(RuntimeCall& call) {
  json_reply(call.req, 200, connection_info(call.state), call.extra);
  return Handled::answered;
}

}  // namespace app
