/*
 * Narrows the system's interface list down to the IPv4 addresses worth serving on a local network
 * and puts the likeliest home network ranges first. interface_addresses collects the candidates,
 * lan_addresses filters and sorts them, and address_rank supplies the sort key from the leading
 * numbers of the address.
 */
#include "app/src/runtime/lan_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/text/strings.h"

namespace app {

std::vector<LanAddress> interface_addresses(platform::Env& env) {
  std::vector<LanAddress> out;
  for (const auto& a : env.interface_addresses()) {
    if (a.ipv6 || !a.up || a.loopback) continue;
    out.emplace_back(a.name, a.address);
  }
  return out;
}

std::vector<LanAddress> lan_addresses(const std::vector<LanAddress>& all) {
  static constexpr std::string_view kVirtualPrefixes[] = {"utun", "ipsec", "ppp",   "gif",     "stf",
                                                          "awdl", "llw",   "anpi",  "vmnet",   "vboxnet",
                                                          "docker", "br-", "veth",  "virbr"};
  std::vector<LanAddress> out;
  for (const auto& pair : all) {
    const auto& [iface, address] = pair;
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
    // In host order the first number of the address is the top byte, so the shifts below compare
    // 127.x.x.x by its top 8 bits and 169.254.x.x by its top 16.
    const std::uint32_t ip = ntohl(a.s_addr);
    if ((ip >> 24) == 127 || (ip >> 16) == ((169u << 8) | 254u) || ip == 0) continue;
    bool virtual_iface = false;
    for (auto prefix : kVirtualPrefixes) virtual_iface = virtual_iface || iface.rfind(prefix, 0) == 0;
    // Matches "ap" followed by digits alone: "ap1" is left out, while "ap" itself or "apx0" stays.
    if (iface.size() > 2 && iface.compare(0, 2, "ap") == 0 &&
        std::all_of(iface.begin() + 2, iface.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      virtual_iface = true;
    }
    if (virtual_iface) continue;
    // When two interfaces carry the same address, the first one listed keeps it.
    if (std::any_of(out.begin(), out.end(), [&](const LanAddress& o) { return o.second == address; })) continue;
    out.push_back(pair);
  }
  std::stable_sort(out.begin(), out.end(), [](const LanAddress& x, const LanAddress& y) {
    return address_rank(x.second) < address_rank(y.second);
  });
  return out;
}

int address_rank(std::string_view address) {
  std::vector<std::uint64_t> nums;
  std::size_t start = 0;
  for (;;) {
    const auto dot = address.find('.', start);
    const auto piece = address.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (auto n = base::parse_u64_decimal(piece); n && *n <= 255) nums.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (nums.size() >= 2 && nums[0] == 192 && nums[1] == 168) return 0;
  if (nums.size() >= 2 && nums[0] == 172 && nums[1] >= 16 && nums[1] <= 31) return 1;
  if (!nums.empty() && nums[0] == 10) return 2;
  return 3;
}

}  // namespace app
