/*
 * Fills the shared test configuration of a FakeTunnelHost: virtual addresses, MTU, split mode,
 * name server and suffixes, then IPv4 and IPv6 include and exclude resources, and finally
 * initialises the client toward 203.0.113.1. With v4 false the IPv4 virtual address and the IPv4
 * include are left out, so only the IPv6 address and the IPv4 exclusions remain for the tests of
 * an IPv6-only set-up. The client is initialised last, after the whole tunnel configuration is in
 * place.
 */
#include "Linux/vpninterface_support.h"

#include <arpa/inet.h>

#include "Linux/osimpl.h"

namespace qvtest {

// IPv4 is tried before IPv6, and raw holds 16 bytes so either result fits; text that is neither
// leaves addr as SockAddrBuf default-constructs it.
SockAddrBuf AddrBuf(const char* text) {
  SockAddrBuf b;
  uint8_t raw[16];
  if (inet_pton(AF_INET, text, raw) == 1)
    OSUtil::MakeSockAddr(AF_INET, raw, &b.addr);
  else if (inet_pton(AF_INET6, text, raw) == 1)
    OSUtil::MakeSockAddr(AF_INET6, raw, &b.addr);
  return b;
}

void FillHostTestConfig(FakeTunnelHost* host, bool v4) {
  TunnelConfig& tc = host->config;
  if (v4) {
    tc.vip4 = AddrBuf("10.200.0.5");
    tc.vip4Prefix = 40;
  }
  tc.vip6 = AddrBuf("fd00:200::5");
  tc.tunnelMtu = 1400;
  tc.mode = MODE_SPLIT_TUNNEL;
  tc.dnsServers = {AddrBuf("10.200.0.53")};
  tc.dnsSuffixes = {"corp.example", "evil.example\nnameserver 6.6.6.6"};
  auto ip4 = [&](uint32_t kind, const char* start, uint32_t mask) {
    auto r = std::make_unique<IpResource>();
    in_addr a{};
    inet_pton(AF_INET, start, &a);
    r->kind = kind;
    r->start = ntohl(a.s_addr);
    r->mask = mask;
    tc.ipResources.push_back(std::move(r));
  };
  if (v4) ip4(RES_INCLUDE, "10.200.0.0", 0xffff0000u);
  ip4(RES_EXCLUDE, "203.0.113.0", 0xffffff00u);
  ip4(RES_EXCLUDE, "198.18.0.0", 0xffffff00u);
  // inet_pton writes all 16 bytes into address.data(), so address must hold at least 16 bytes; the
  // text is kept beside the raw bytes.
  auto ip6 = [&](uint32_t kind, const char* text, uint8_t prefix) {
    auto r = std::make_unique<Ip6Resource>();
    r->kind = kind;
    inet_pton(AF_INET6, text, r->address.data());
    r->prefix = prefix;
    r->text = text;
    tc.ip6Resources.push_back(std::move(r));
  };
  ip6(RES_INCLUDE, "fd00:300::", 64);
  ip6(RES_EXCLUDE, "2001:db8:9::", 48);
  host->client.Init(AddrBuf("203.0.113.1"));
}

}  // namespace qvtest
