/*
 * Walks the linked list getifaddrs allocates and copies each IPv4 or IPv6 entry into a record that
 * owns its text, so the list can be freed before returning. An interface with several addresses
 * gives several records of the same name.
 */
#include "platform/system/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "base/text/utf8.h"

namespace platform {

std::vector<InterfaceAddress> list_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface without an address can be listed with a null ifa_addr, which the family check
    // below would dereference.
    if (!it->ifa_addr || !it->ifa_name) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    const void* addr = family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
    if (!::inet_ntop(family, addr, text, sizeof text)) continue;
    InterfaceAddress a;
    a.name = base::utf8_lossy(it->ifa_name);
    a.address = text;
    a.ipv6 = family == AF_INET6;
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace platform
