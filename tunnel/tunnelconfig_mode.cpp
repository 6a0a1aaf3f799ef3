// The tunnel mode and resource set-up: once per configuration it applies the
// user's mode choice and rules, the catch-all ranges of the mode, the local
// networks, the first hop and the virtual addresses, and sorts the tables.
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Linux/osimpl.h"
#include "common/url.h"
#include "common/vqproxy.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelconfig.h"

// Expands a host-order IPv4 value into the four arguments a %u.%u.%u.%u format takes.
#define IPQ(v) (v) >> 24, ((v) >> 16) & 255u, ((v) >> 8) & 255u, (v) & 255u

namespace {

constexpr uint32_t kHostMask = 0xffffffffu;
// SplitRemoveGW cuts one entry per pass; a table can never need more passes
// than this, and a bound keeps a pathological table from looping.
constexpr int kMaxGatewayPasses = 4096;

// Reads the IPv4 field without checking the family and returns it in host order.
uint32_t Ip4Of(const sockaddr_storage& s) {
  uint32_t net;
  memcpy(&net, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, sizeof net);
  return ntohl(net);
}
const uint8_t* Ip6Of(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr_in6&>(s).sin6_addr.s6_addr;
}

}  // namespace

// Gathers the user's mode choice, the interfaces, the first hop and the global proxy state, then
// runs the set-up below.
void TunnelConfig::DoModeResourceConfig(const ClientConfig& client) {
  ModeInputs in;
  in.ncrMode = client.GetNcrMode();
  in.interfaces = &client.GetInterfaces();
  in.firstHop = client.GetFirstHop();
  in.useProxy = VQProxy::Instance().IsProxyOn();
  DoModeResourceConfig(in);
}

void TunnelConfig::ApplyProxyAttribute(const ProtoAttribute& attr) {
  ripPacUrl.assign(reinterpret_cast<const char*>(attr.value.Data()), attr.value.Length());
  Url url;
  CrackHttpsUrl(&url, ripPacUrl);
  in_addr a{};
  if (inet_pton(AF_INET, url.hostName.c_str(), &a) != 1) {
    VQLOG(LOG_D, "aton[%s] error<%s>", url.hostName.c_str(), strerror(errno));
    return;
  }
  // The proxy is reached through the tunnel.
  if (a.s_addr != 0) AddIpv4(RES_INCLUDE, ntohl(a.s_addr), kHostMask);
}

void TunnelConfig::AddCatchAll(uint32_t kind) {
  if (HasVip4()) AddIpRange(kind, 0x01000000u, 0xffffffffu);
  if (HasVip6()) {
    uint8_t block[16] = {0x20};
    AddIp6Resource(kind, block, 4);
    block[0] = 0x30;
    AddIp6Resource(kind, block, 4);
  }
}

void TunnelConfig::ParseUserRules() {
  for (const std::string& rule : userRules) {
    VQLOG(LOG_D, "Processing UserRule[%s]", rule.c_str());
    ParseResource(rule, HasVip4(), HasVip6());
  }
}

bool TunnelConfig::IncludesIpResource(uint32_t start, uint32_t end, uint32_t address) {
  auto it = ipResources.begin();
  for (; it != ipResources.end(); ++it)
    if ((*it)->kind != RES_NONE && (*it)->start <= start && (*it)->End() >= end) break;
  while (it != ipResources.end()) {
    if ((*it)->kind == RES_INCLUDE) {
      VQLOG(LOG_D, "Incl-Match[%u.%u.%u.%u/%u.%u.%u.%u]", IPQ(start), IPQ(~(start ^ end)));
      (*it)->Log("Incl-M");
      return true;
    }
    for (++it; it != ipResources.end(); ++it)
      if ((*it)->kind != RES_NONE && (*it)->start <= address && (*it)->End() >= address) break;
  }
  return false;
}

void TunnelConfig::IncludeLocalNetwork(uint32_t start, uint32_t end, uint32_t lo, uint32_t hi, uint32_t gw) {
  VQLOG(LOG_D, "IncLNet g<%u.%u.%u.%u> f<%u.%u.%u.%u> fm<%u.%u.%u.%u> sm<%u.%u.%u.%u> l<%u.%u.%u.%u>",
        IPQ(gw), IPQ(start), IPQ(lo), IPQ(hi), IPQ(end));
  // The pieces beside the host and its gateway, kept inside the network: a
  // gateway outside it must not pull the addresses in between into the tunnel.
  std::vector<std::unique_ptr<IpResource>> blocks;
  auto piece = [&](uint64_t first, uint64_t last) {
    first = std::max<uint64_t>(first, start);
    last = std::min<uint64_t>(last, end);
    if (first <= last)
      SplitIpRange(RES_INCLUDE, static_cast<uint32_t>(first), static_cast<uint32_t>(last), &blocks);
  };
  if (lo > 0) piece(start, lo - 1ull);
  if (hi > 0) piece(lo + 1ull, hi - 1ull);
  piece(hi + 1ull, end);
  for (const auto& b : blocks) b->Log("CF-Subs");
  // A block lying wholly inside an exclude that is itself inside the network is dropped. A block
  // that only overlaps such an exclude stays.
  for (const auto& r : ipResources) {
    if (r->kind != RES_EXCLUDE || r->start < start || r->End() > end) continue;
    const uint32_t xs = r->start, xe = r->End();
    blocks.erase(std::remove_if(blocks.begin(), blocks.end(),
                                [&](const auto& b) { return b->start >= xs && b->End() <= xe; }),
                 blocks.end());
  }
  for (const auto& b : blocks) {
    b->Log("CF-Flt-Subs");
    AddIpv4(RES_INCLUDE, b->start, b->mask);
  }
}

// Entries the Remove calls match for the hop go first, so the host exclude added after them is
// what stands for it. Families other than IPv4 and IPv6 change nothing.
void TunnelConfig::ExcludeFirstHop(const SockAddrBuf& hop) {
  if (hop.Family() == AF_INET) {
    const uint32_t h = Ip4Of(hop.addr);
    RemoveIpResourceE(h);
    AddIpv4(RES_EXCLUDE, h, kHostMask);
  } else if (hop.Family() == AF_INET6) {
    RemoveIp6ResourceE(Ip6Of(hop.addr), 128);
    AddIp6Resource(RES_EXCLUDE, Ip6Of(hop.addr), 128);
  }
}

// Steps run in this order, and later ones cut what earlier ones added: proxy, mode with user rules
// and catch-all, each IPv4 interface, the first hop, gateway splitting, removal of the virtual
// addresses, then sorting.
void TunnelConfig::DoModeResourceConfig(const ModeInputs& in) {
  const ProtoAttribute* proxyAttr = FindAttribute(CFG_ATTR_HTTP_PROXY);
  // A proxy counts when the local proxy is on or the config carried HTTP_PROXY.
  hasProxy = in.useProxy || proxyAttr != nullptr;
  if (hasProxy) {
    SetPacLocation();
    overridePrimary = overridePrimary || proxyPrimary;
    if (proxyAttr != nullptr) ApplyProxyAttribute(*proxyAttr);
  }
  VQLOG(LOG_D, "Mode[%s - %u] HasProxy[%u] OP[%u - %u] PacUrl[]%s]", TunnelModeName(mode), mode,
        hasProxy ? 1u : 0u, overridePrimary ? 1u : 0u, proxyPrimary ? 1u : 0u, pacUrl.c_str());

  // With the user's choice allowed, ncrMode 1 picks the non-local variant and 2 the plain one, and
  // any other value keeps the received mode. User rules are read only in that case.
  if (IsSplitMode(mode)) {
    if (userPrefAllowed) {
      if (in.ncrMode == 1) mode = MODE_SPLIT_TUNNEL_NON_LOCAL;
      if (in.ncrMode == 2) mode = MODE_SPLIT_TUNNEL;
      VQLOG(LOG_D, "ST-user-mode-switch[%s - %u - %u]", TunnelModeName(mode), mode, in.ncrMode);
      ParseUserRules();
    }
    VQLOG(LOG_D, "OP-Mode<%u>", overridePrimary ? 1u : 0u);
    // Override-primary split mode excludes the catch-all, unless a received resource rule already
    // covers all IPv4.
    if (overridePrimary && !redirectAllRule) AddCatchAll(RES_EXCLUDE);
  } else {
    if (userPrefAllowed) {
      if (in.ncrMode == 1) mode = MODE_REDIR_ALL_NON_LOCAL;
      if (in.ncrMode == 2) mode = MODE_REDIR_ALL;
      VQLOG(LOG_D, "RA-user-mode-switch[%s - %u - %u]", TunnelModeName(mode), mode, in.ncrMode);
      ParseUserRules();
    }
    AddCatchAll(RES_INCLUDE);
  }

  static const std::vector<std::unique_ptr<IffEntry>> kNone;
  const auto& interfaces = in.interfaces != nullptr ? *in.interfaces : kNone;
  for (const auto& iff : interfaces) {
    if (iff->family == AF_INET6) continue;
    const uint32_t a = Ip4Of(iff->addr);
    const uint32_t recMask = Ip4Of(iff->netmask);
    const uint32_t m = recMask != 0 ? recMask : kHostMask;
    const uint32_t start = a & m, end = a | ~m;
    const uint32_t recGw = Ip4Of(iff->defGateway);
    const uint32_t g = recGw != 0 ? recGw : a;
    const uint32_t lo = std::min(a, g), hi = std::max(a, g);
    VQLOG(LOG_D,
          "Processing iff[%s - %u][%u.%u.%u.%u - %u.%u.%u.%u/%u.%u.%u.%u] g[%u.%u.%u.%u/%u.%u.%u.%u] "
          "d[%u.%u.%u.%u]",
          iff->name.c_str(), 0u, IPQ(a), IPQ(recMask), IPQ(m), IPQ(recGw), IPQ(g), IPQ(g));
    // Non-local modes exclude the whole interface subnet and its IPv4 DNS servers, and collect its
    // search suffixes.
    if (IsNonLocalMode(mode)) {
      RemoveIpResource(a, m);
      AddIpv4(RES_EXCLUDE, a, m);
      searchSuffixes.insert(searchSuffixes.end(), iff->dnsSearch.begin(), iff->dnsSearch.end());
      VQLOG(LOG_D, "NLMode excl-if-sub[%u.%u.%u.%u - %u.%u.%u.%u] LS-c<%u>", IPQ(a), IPQ(m),
            static_cast<unsigned>(searchSuffixes.size()));
      for (const sockaddr_storage& dns : iff->dnsList()) {
        if (dns.ss_family != AF_INET) continue;
        const uint32_t s = Ip4Of(dns);
        RemoveIpResource(s, kHostMask);
        AddIpv4(RES_EXCLUDE, s, kHostMask);
        VQLOG(LOG_D, "NLMode excl D<%u.%u.%u.%u>", IPQ(s));
      }
    } else if (m != kHostMask) {
      if (mode == MODE_REDIR_ALL || (mode == MODE_SPLIT_TUNNEL && IncludesIpResource(start, end, a)))
        IncludeLocalNetwork(start, end, lo, hi, g);
    }
    // Every mode adds host excludes for the host and gateway here, after dropping what the Remove
    // calls match.
    RemoveIpResourceE(g);
    RemoveIpResourceE(a);
    AddIpv4(RES_EXCLUDE, g, kHostMask);
    AddIpv4(RES_EXCLUDE, a, kHostMask);
  }

  ExcludeFirstHop(in.firstHop);

  // This second pass runs after the first hop. IPv6 host and gateway entries are removed, and an
  // IPv4 gateway is cut out of the ranges covering it, or simply removed on a /32 interface. The
  // raw mask is used here, so a zero mask makes the network span the whole address space.
  for (const auto& iff : interfaces) {
    if (iff->family == AF_INET6) {
      RemoveIp6ResourceE(Ip6Of(iff->addr), 128);
      RemoveIp6ResourceE(Ip6Of(iff->defGateway), 128);
      continue;
    }
    const uint32_t recMask = Ip4Of(iff->netmask);
    if (recMask == kHostMask)
      RemoveIpResourceE(Ip4Of(iff->defGateway));
    else
      SplitRemoveGW(Ip4Of(iff->addr), recMask, Ip4Of(iff->defGateway));
  }
  if (HasVip4()) RemoveIpResourceE(Ip4Of(vip4.addr));
  if (HasVip6()) RemoveIp6ResourceE(Ip6Of(vip6.addr), 128);
  SortResources();
}

// Each pass collects the non-RES_NONE entries whose prefix block holds the gateway, looked up in
// ipIndex_ for every prefix length in use. It takes the earliest in table order that qualifies: a
// host entry is removed outright, and an entry inside the interface network is replaced by the
// ranges on each side of the gateway. Passes stop once nothing is cut.
void TunnelConfig::SplitRemoveGW(uint32_t address, uint32_t mask, uint32_t gateway) {
  const uint32_t netStart = address & mask, netEnd = address | ~mask;
  for (int pass = 0; pass < kMaxGatewayPasses; ++pass) {
    // The entries covering the gateway, in table order.
    std::vector<IpResource*> covering;
    for (unsigned p = 0; p <= 32; ++p) {
      if (ipPrefixCount_[p] == 0) continue;
      const uint32_t m = p == 0 ? 0 : ~0u << (32 - p);
      auto slot = ipIndex_.find((static_cast<uint64_t>(gateway & m) << 32) | ((gateway & m) | ~m));
      if (slot == ipIndex_.end()) continue;
      for (auto it : slot->second)
        if ((*it)->kind != RES_NONE) covering.push_back(it->get());
    }
    std::sort(covering.begin(), covering.end(), [](auto a, auto b) { return a->order < b->order; });
    bool cut = false;
    for (IpResource* e : covering) {
      if (e->mask == kHostMask) {
        RemoveIpResourceE(e->start);
        cut = true;
        break;
      }
      // Entries reaching past the network, such as the IPv4 catch-all, are not split.
      if (e->start < netStart || e->End() > netEnd) continue;
      const uint32_t s = e->start, m = e->mask, l = e->End(), k = e->kind;
      VQLOG(LOG_D, "Gw-Split f<%u.%u.%u.%u> sF<%u.%u.%u.%u> sE<%u.%u.%u.%u> e<%u.%u.%u.%u> rtype<%d>",
            IPQ(s), IPQ(gateway), IPQ(gateway), IPQ(l), static_cast<int>(k));
      RemoveIpResourceE(s, m);
      if (gateway > s) AddIpRange(k, s, gateway - 1);
      if (gateway < l) AddIpRange(k, gateway + 1, l);
      cut = true;
      break;
    }
    if (!cut) return;
  }
}
