// The questions of the packet filter and the DNS interception: which kind
// covers an address or a name, and which hosts need a route of their own once.
// Caches keep every answer, "no resource" included, and are bounded; the
// once-only host sets are not.
#include <algorithm>

#include "Linux/osimpl.h"
#include "tunnel/hostpattern.h"
#include "tunnel/tunnelconfig.h"

#define IPQ(v) (v) >> 24, ((v) >> 16) & 255u, ((v) >> 8) & 255u, (v) & 255u

namespace {

// A full cache starts again empty: the tables answer again at the cost of
// one search, and the memory stays bounded whatever the traffic asks.
template <class Map, class Key>
void CacheStore(Map& cache, const Key& key, uint32_t kind) {
  // The cache is cleared only when it is full and the key is new; rewriting a key already present
  // never clears it.
  if (cache.size() >= TunnelConfig::kMaxCacheEntries && cache.find(key) == cache.end()) cache.clear();
  cache[typename Map::key_type(key)] = static_cast<uint8_t>(kind);
}

}  // namespace

// With useCache false the read is skipped, but the answer is still stored.
uint32_t TunnelConfig::IPResourceLookUp(uint32_t address, bool useCache) {
  if (useCache) {
    auto hit = ipCache_.find(address);
    if (hit != ipCache_.end()) return hit->second;
  }
  uint32_t mask = 0;
  const uint32_t kind = LookUpIp4Tables(address, &mask);
  // RES_NONE answers are cached too.
  CacheStore(ipCache_, static_cast<uint64_t>(address), kind);
  if (kind != RES_NONE)
    VQLOG(LOG_D, "ip[%u.%u.%u.%u] Match[%u.%u.%u.%u - %u.%u.%u.%u]<%u>", IPQ(address),
          IPQ(address & mask), IPQ(mask), kind);
  return kind;
}

uint32_t TunnelConfig::IPResourceLookUp(const uint8_t* address, bool useCache) {
  const Ip6Addr a = ToIp6Addr(address);
  if (useCache) {
    auto hit = ip6Cache_.find(a);
    if (hit != ip6Cache_.end()) return hit->second;
  }
  const Ip6Resource* r = LookUpIp6Tables(a);
  const uint32_t kind = r != nullptr ? r->kind : RES_NONE;
  CacheStore(ip6Cache_, a, kind);
  if (r != nullptr)
    VQLOG(LOG_D, "ip[%s] Match[%s/%u]<%u>", Ip6Text(a).c_str(), r->text.c_str(), r->prefix, kind);
  return kind;
}

bool TunnelConfig::RouteIp(uint32_t address) {
  // Returns true only the first time for an address that no table entry covers; routedIp4_ makes
  // later calls return false.
  if (routedIp4_.count(address) != 0) return false;
  if (IPResourceLookUp(address, true) != RES_NONE) return false;
  routedIp4_.insert(address);
  VQLOG(LOG_D, "Missing ip[%u.%u.%u.%u] backconnect ?", IPQ(address));
  return true;
}

bool TunnelConfig::RouteIp(const uint8_t* address) {
  const Ip6Addr a = ToIp6Addr(address);
  if (routedIp6_.count(a) != 0) return false;
  if (IPResourceLookUp(address, true) != RES_NONE) return false;
  routedIp6_.insert(a);
  VQLOG(LOG_D, "Missing ip[%s] backconnect ?", Ip6Text(a).c_str());
  return true;
}

uint32_t TunnelConfig::HostResourceLookUp(const std::string& name, bool useCache) {
  // A name longer than kMaxName gets RES_NONE and is not cached; this test must run first because
  // kMaxName also sizes the buffer below.
  if (name.size() > HostResource::kMaxName) {
    VQLOG(LOG_D, "host<%.253s...> len<%zu> no-name", name.c_str(), name.size());
    return RES_NONE;
  }
  // Every rule below ignores case, so one entry serves every spelling (DNS
  // 0x20 randomisation must not grow the cache). The lower-case key is on the
  // stack, so a cache hit allocates nothing.
  char lowered[HostResource::kMaxName];
  // Only ASCII A to Z are lowered.
  std::transform(name.begin(), name.end(), lowered,
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const std::string_view key(lowered, name.size());
  if (useCache) {
    auto hit = hostCache_.find(key);
    if (hit != hostCache_.end()) return hit->second;
  }

  // The octets of a reverse name come reversed: "4.3.2.1.in-addr.arpa" gives b = {4,3,2,1} and the
  // host-order address 1.2.3.4. A prefix that does not parse falls through to the name rules.
  const size_t arpa = key.find(".in-addr.arpa");
  if (arpa != std::string::npos) {
    const std::string text = name.substr(0, arpa);
    uint8_t b[4];
    if (inet_pton(AF_INET, text.c_str(), b) == 1) {
      const uint32_t address = (static_cast<uint32_t>(b[3]) << 24) | (static_cast<uint32_t>(b[2]) << 16) |
                               (static_cast<uint32_t>(b[1]) << 8) | b[0];
      const uint32_t kind = IPResourceLookUp(address, true);
      CacheStore(hostCache_, key, kind);
      if (kind != RES_NONE)
        VQLOG(LOG_D, "host[%s] AR-Match<%u.%u.%u.%u><%u>", text.c_str(), IPQ(address), kind);
      return kind;
    }
  }

  // "a.b.example" has 3 labels.
  const uint8_t labels = static_cast<uint8_t>(std::count(name.begin(), name.end(), '.') + 1);
  // In non-local mode, a name whose part after the first label matches a search suffix is
  // excluded: "host.corp" with suffix "corp".
  if (IsNonLocalMode(mode) && !searchSuffixes.empty() && labels > 1) {
    const size_t dot = name.find('.');
    // The test stops a trailing dot, as in "host.", from giving an empty parent.
    if (dot + 1 < name.size()) {
      const std::string parent = name.substr(dot + 1);
      for (const std::string& suffix : searchSuffixes) {
        if (SameHostName(parent, suffix)) {
          VQLOG(LOG_D, "host[%s] LS-Match[%s]", name.c_str(), suffix.c_str());
          CacheStore(hostCache_, key, RES_EXCLUDE);
          return RES_EXCLUDE;
        }
      }
    }
  }

  const char* which = "";
  const uint32_t kind = MatchHostLists(name, labels, &which);
  if (kind != RES_NONE) {
    VQLOG(LOG_D, "host[%s] %s-Match<%u>", name.c_str(), which, kind);
    CacheStore(hostCache_, key, kind);
    return kind;
  }
  // With no list match, a mode other than split includes the name; split mode gives RES_NONE.
  if (!IsSplitMode(mode)) {
    VQLOG(LOG_D, "host[%s] RA-Match", name.c_str());
    CacheStore(hostCache_, key, RES_INCLUDE);
    return RES_INCLUDE;
  }
  CacheStore(hostCache_, key, RES_NONE);
  return RES_NONE;
}

bool TunnelConfig::RouteHost(const std::string& name, uint32_t address) {
  // The checks run in order: a virtual IPv4 address must exist and the address must not be local,
  // not yet routed and not covered by the tables (a fresh lookup that still fills the cache), DNS
  // host routing must be on, and the name must be included. The address is recorded only on true.
  if (!HasVip4() || IsLocalIp4(address)) {
    VQLOG(LOG_D, "Skipping LA[%s] [%u.%u.%u.%u]", name.c_str(), IPQ(address));
    return false;
  }
  if (routedIp4_.count(address) != 0) return false;
  if (IPResourceLookUp(address, false) != RES_NONE) return false;
  if (!routeDnsHosts) return false;
  if (HostResourceLookUp(name, true) != RES_INCLUDE) return false;
  routedIp4_.insert(address);
  VQLOG(LOG_D, "Missing<%s> ip[%u.%u.%u.%u]", name.c_str(), IPQ(address));
  return true;
}

bool TunnelConfig::RouteHost(const std::string& name, const uint8_t* address) {
  const Ip6Addr a = ToIp6Addr(address);
  if (!HasVip6() || IsLocalIp6(a)) {
    VQLOG(LOG_D, "Skipping LA[%s] [%s]", name.c_str(), Ip6Text(a).c_str());
    return false;
  }
  if (routedIp6_.count(a) != 0) return false;
  if (IPResourceLookUp(address, false) != RES_NONE) return false;
  if (!routeDnsHosts) return false;
  if (HostResourceLookUp(name, true) != RES_INCLUDE) return false;
  routedIp6_.insert(a);
  VQLOG(LOG_D, "Missing<%s> ip[%s]", name.c_str(), Ip6Text(a).c_str());
  return true;
}

bool TunnelConfig::ExRouteHost(const std::string& name, uint32_t address) {
  // The counterpart of RouteHost: the tables must include the address while the name resolves to
  // exclude, and the address is recorded once, in excludedIp4_.
  if (!HasVip4() || IsLocalIp4(address)) {
    VQLOG(LOG_D, "Skipping LA[%s] [%u.%u.%u.%u]", name.c_str(), IPQ(address));
    return false;
  }
  if (excludedIp4_.count(address) != 0) return false;
  if (IPResourceLookUp(address, false) != RES_INCLUDE) return false;
  if (!routeDnsHosts) return false;
  if (HostResourceLookUp(name, true) != RES_EXCLUDE) return false;
  excludedIp4_.insert(address);
  VQLOG(LOG_D, "Missing exclude<%s> ip[%u.%u.%u.%u]", name.c_str(), IPQ(address));
  return true;
}

bool TunnelConfig::ExRouteHost(const std::string& name, const uint8_t* address) {
  const Ip6Addr a = ToIp6Addr(address);
  if (!HasVip6() || IsLocalIp6(a)) {
    VQLOG(LOG_D, "Skipping LA[%s] [%s]", name.c_str(), Ip6Text(a).c_str());
    return false;
  }
  if (excludedIp6_.count(a) != 0) return false;
  if (IPResourceLookUp(address, false) != RES_INCLUDE) return false;
  if (!routeDnsHosts) return false;
  if (HostResourceLookUp(name, true) != RES_EXCLUDE) return false;
  excludedIp6_.insert(a);
  VQLOG(LOG_D, "Missing exclude<%s> ip[%s]", name.c_str(), Ip6Text(a).c_str());
  return true;
}

bool TunnelConfig::IsHostSupplemental(const std::string& name) {
  // Without supplemental DNS support, no name is supplemental; with overridePrimary, every name
  // is; otherwise the name must match a DNS suffix by SameDomain.
  if (!OSUtil::SupportsSupplementalDns()) return false;
  if (overridePrimary) return true;
  for (const std::string& suffix : dnsSuffixes) {
    if (SameDomain(name, suffix)) {
      VQLOG(LOG_D, "dnsHost<%s> Sup-Match<%s>", name.c_str(), suffix.c_str());
      return true;
    }
  }
  return false;
}

void TunnelConfig::ResetResourceModel() {
  ipResources.clear();
  ip6Resources.clear();
  ipIndex_.clear();
  ip6Index_.clear();
  ipPrefixCount_.fill(0);
  ipSegmentsDirty_ = true;
  ip6PrefixCount_.fill(0);
  // The order restarts only together with emptied tables. Caches and once-only sets are cleared so
  // no earlier answer outlives the model, and the dirty flags force rebuilds.
  nextOrder_ = 0;
  hostsByLabels.clear();
  domainsByLabels.clear();
  hostResources.clear();
  hostIndexDirty_ = true;
  exactHosts_.clear();
  wildHosts_.clear();
  wildNoLiteral_.clear();
  wildLens_.clear();
  domainIndex_.clear();
  ipCache_.clear();
  ip6Cache_.clear();
  hostCache_.clear();
  routedIp4_.clear();
  excludedIp4_.clear();
  routedIp6_.clear();
  excludedIp6_.clear();
}
