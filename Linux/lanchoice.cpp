/*
 * Picks the local interface and gateway for a destination. It tries, in order, the first entry of
 * the destination's family whose network holds it, then the control connection's interface, then
 * the primary one. GatewayOf supplies each pick's gateway, and the result is logged with its
 * label; with no pick, the device stays empty and the gateway zeroed.
 */
#include "Linux/lanchoice.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/log.h"

namespace {
uint32_t Ip4Of(const sockaddr_storage& sa) {
  if (sa.ss_family != AF_INET) return 0;
  return ntohl(reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr);
}

std::string Text6(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = "::";
  if (sa.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, buf, sizeof(buf));
  return buf;
}

// The record's default gateway when it is of the wanted family, else zeros.
sockaddr_storage GatewayOf(const IffEntry& entry, int family) {
  sockaddr_storage gw{};
  uint8_t zero[16] = {};
  OSUtil::MakeSockAddr(static_cast<uint16_t>(family), zero, &gw);
  if (entry.defGateway.ss_family == family) gw = entry.defGateway;
  return gw;
}

bool Holds6(const IffEntry& entry, const uint8_t* d) {
  if (entry.addr.ss_family != AF_INET6) return false;
  const uint8_t* a = reinterpret_cast<const uint8_t*>(
      &reinterpret_cast<const sockaddr_in6&>(entry.addr).sin6_addr);
  unsigned prefix = entry.prefixLen > 128 ? 128 : entry.prefixLen;
  // Compares whole bytes, then the top bits of the last partial byte: prefix 67 compares bytes 0
  // to 7 fully, then byte 8 under mask 0xe0 (0xff00 >> 3, low eight bits kept). A prefix of 0
  // compares nothing and so holds every address.
  for (unsigned i = 0; i < 16 && prefix > 0; ++i) {
    unsigned bits = prefix >= 8 ? 8 : prefix;
    uint8_t mask = static_cast<uint8_t>(0xff00u >> bits);
    if ((a[i] & mask) != (d[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

void LogChoice4(const LanChoice& c) {
  uint32_t g = Ip4Of(c.gateway);
  VQLOG(LOG_D, "Using %s[%s - %u.%u.%u.%u]", c.label, c.dev.c_str(), g >> 24, (g >> 16) & 255,
        (g >> 8) & 255, g & 255);
}
}  // namespace

LanChoice ChooseLan4(const IffList& interfaces, const IffEntry* ctrl4, const IffEntry* primary,
                     uint32_t d) {
  LanChoice c;
  uint8_t zero[16] = {};
  OSUtil::MakeSockAddr(AF_INET, zero, &c.gateway);
  for (const auto& e : interfaces) {
    if (!e || e->family != AF_INET || e->addr.ss_family != AF_INET) continue;
    uint32_t addr = Ip4Of(e->addr);
    uint32_t mask = e->netmask.ss_family == AF_INET ? Ip4Of(e->netmask) : 0;
    uint32_t low = mask ? addr & mask : 0;
    uint32_t high = mask ? addr | ~mask : 0;
    if (d < low || d > high) continue;
    // A matching entry with no name ends the search and falls through to the control or primary
    // interface.
    if (e->name.empty()) break;
    c.dev = e->name;
    c.gateway = GatewayOf(*e, AF_INET);
    c.label = "m-iff";
    LogChoice4(c);
    return c;
  }
  // The control connection's interface wins over the primary one; with both null, c keeps its
  // empty device and zeroed gateway.
  const IffEntry* via = ctrl4 ? ctrl4 : primary;
  if (via) {
    c.dev = via->name;
    c.gateway = GatewayOf(*via, AF_INET);
    c.label = ctrl4 ? "vpn-sock-iff" : "dgw";
    LogChoice4(c);
  }
  return c;
}

LanChoice ChooseLan6(const IffList& interfaces, const IffEntry* ctrl6, const IffEntry* primary,
                     const uint8_t* d) {
  LanChoice c;
  uint8_t zero[16] = {};
  OSUtil::MakeSockAddr(AF_INET6, zero, &c.gateway);
  for (const auto& e : interfaces) {
    if (!e || e->family != AF_INET6 || !Holds6(*e, d)) continue;
    if (e->name.empty()) break;
    c.dev = e->name;
    // The gateway stays the zeroed address set above, so the destination is treated as on-link.
    c.label = "m-iff";
    VQLOG(LOG_D, "Using %s[%s - %s]", c.label, c.dev.c_str(), Text6(c.gateway).c_str());
    return c;
  }
  const IffEntry* via = ctrl6 ? ctrl6 : primary;
  if (via) {
    c.dev = via->name;
    c.gateway = GatewayOf(*via, AF_INET6);
    c.label = ctrl6 ? "vpn-sock-iff" : "dgw";
    VQLOG(LOG_D, "Using %s[%s - %s]", c.label, c.dev.c_str(), Text6(c.gateway).c_str());
  }
  return c;
}
