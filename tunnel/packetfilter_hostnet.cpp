// The host's own network, as the filter sees it before it learns a route:
// the connected networks of the interfaces recorded when the tunnel came up,
// their gateways and their DNS servers. A forged packet or DNS answer that
// names one of them must not pull the LAN into the tunnel.
#include <netinet/in.h>

#include <cstring>

#include "Linux/osimpl.h"
#include "tunnel/clientconfig.h"
#include "tunnel/packetfilter.h"
#include "tunnel/packetfilter_wire.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"

namespace {

uint32_t Ip4Of(const sockaddr_storage& s) {
  if (s.ss_family != AF_INET) return 0;
  return pktwire::ToHost32(
      reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(s).sin_addr));
}

const uint8_t* Ip6Of(const sockaddr_storage& s) {
  if (s.ss_family != AF_INET6) return nullptr;
  return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(s).sin6_addr);
}

bool ListHolds4(const SockAddrList& list, uint32_t address) {
  for (const sockaddr_storage& s : list)
    if (s.ss_family == AF_INET && Ip4Of(s) == address) return true;
  return false;
}

bool ListHolds6(const SockAddrList& list, const uint8_t* address) {
  for (const sockaddr_storage& s : list) {
    const uint8_t* a = Ip6Of(s);
    if (a != nullptr && std::memcmp(a, address, 16) == 0) return true;
  }
  return false;
}

bool SamePrefix6(const uint8_t* a, const uint8_t* b, uint32_t prefix) {
  if (prefix > 128) prefix = 128;
  const uint32_t whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool TunnelPktFilter::IsHostNetwork(uint32_t address) const {
  const uint32_t vip = config_->HasVip4() ? Ip4Of(config_->vip4.addr) : 0;
  for (const auto& iff : host_->GetClientConfig().GetInterfaces()) {
    if (ListHolds4(iff->gwList(), address) || ListHolds4(iff->dnsList(), address) ||
        (Ip4Of(iff->defGateway) != 0 && Ip4Of(iff->defGateway) == address))
      return true;
    if (iff->family != AF_INET) continue;
    const uint32_t own = Ip4Of(iff->addr);
    // A list taken while the tunnel was up holds the tun device itself: its
    // network is the tunnel's, not the host's.
    if (own == 0 || own == vip) continue;
    const uint32_t recorded = Ip4Of(iff->netmask);
    const uint32_t mask = recorded != 0 ? recorded : 0xFFFFFFFFu;
    if ((address & mask) == (own & mask)) return true;
  }
  return false;
}

bool TunnelPktFilter::IsHostNetwork6(const uint8_t* address) const {
  const uint8_t* vip = config_->HasVip6() ? Ip6Of(config_->vip6.addr) : nullptr;
  for (const auto& iff : host_->GetClientConfig().GetInterfaces()) {
    const uint8_t* gateway = Ip6Of(iff->defGateway);
    if (ListHolds6(iff->gwList(), address) || ListHolds6(iff->dnsList(), address) ||
        (gateway != nullptr && std::memcmp(gateway, address, 16) == 0))
      return true;
    const uint8_t* own = iff->family == AF_INET6 ? Ip6Of(iff->addr) : nullptr;
    if (own == nullptr || (vip != nullptr && std::memcmp(own, vip, 16) == 0)) continue;
    // A recorded prefix of 0 is taken as the address alone, as for IPv4.
    if (SamePrefix6(address, own, iff->prefixLen != 0 ? iff->prefixLen : 128)) return true;
  }
  return false;
}
