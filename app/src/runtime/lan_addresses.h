#pragma once
// The LAN addresses hotspot mode serves, and their order.
#include <string_view>
#include <vector>

#include "app/src/runtime/runtime_state.h"
#include "platform/env/env.h"

namespace app {

// The machine's up, non-loopback IPv4 addresses in the system's order.
std::vector<LanAddress> interface_addresses(platform::Env& env);
// The addresses hotspot mode serves: link-local, loopback and virtual interfaces left out,
// duplicates dropped, ordered by address_rank (stable).
std::vector<LanAddress> lan_addresses(const std::vector<LanAddress>& all);
// 0 for 192.168/16, 1 for 172.16/12, 2 for 10/8, 3 for any other address.
int address_rank(std::string_view address);

}  // namespace app
