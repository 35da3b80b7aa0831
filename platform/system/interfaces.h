#pragma once
// The network interfaces' addresses (getifaddrs).
#include <string>
#include <vector>

namespace platform {

struct InterfaceAddress {
  std::string name;     // interface name (invalid UTF-8 replaced)
  std::string address;  // standard text form ("192.168.1.5", "fe80::1")
  bool ipv6 = false;
  bool up = false;
  bool loopback = false;
  bool operator==(const InterfaceAddress&) const = default;
};

// Every IPv4 and IPv6 address of every interface, in the system's order; empty when the list
// cannot be read.
std::vector<InterfaceAddress> list_interface_addresses();

}  // namespace platform
