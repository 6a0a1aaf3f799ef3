// OSUtil::GetIffList: the host's interface addresses, the primary interface
// toward a server and its resolver settings.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Linux/osimpl.h"
#include "Linux/osroutes.h"
#include "common/log.h"

namespace {
// The family's address as socket-address storage with only family and bytes.
bool CopyAddr(const sockaddr* sa, uint8_t family, sockaddr_storage* out) {
  if (sa == nullptr || sa->sa_family != family) return false;
  if (family == AF_INET) {
    OSUtil::MakeSockAddr(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, out);
  } else {
    OSUtil::MakeSockAddr(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, out);
  }
  return true;
}

uint32_t V4(const sockaddr_storage& ss) {
  return ntohl(reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr);
}

const in6_addr& V6(const sockaddr_storage& ss) {
  return reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
}

bool IsLocalAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    uint32_t a = V4(ss);
    return a == 0 || (a >> 24) == 127 || (a >> 16) == 0xA9FE;
  }
  const in6_addr& a = V6(ss);
  return IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a);
}

bool IsLoopback(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return (V4(ss) >> 24) == 127;
  if (ss.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&V6(ss));
  return false;
}

bool IsAllZero(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return V4(ss) == 0;
  if (ss.ss_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&V6(ss));
  return true;
}

bool SameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) return V4(a) == V4(b);
  if (a.ss_family == AF_INET6) return memcmp(&V6(a), &V6(b), 16) == 0;
  return false;
}

// The entry of that family and interface the primary mark goes to: the one
// holding the preferred source address, else the last one (the later of two
// addresses on one interface wins, as it always has).
IffEntry* PickEntry(IffList* list, size_t from, uint8_t family, const std::string& name,
                    const sockaddr_storage* prefSrc) {
  IffEntry* last = nullptr;
  for (size_t i = from; i < list->size(); ++i) {
    IffEntry* e = (*list)[i].get();
    if (e->family != family || strcasecmp(e->name.c_str(), name.c_str()) != 0) continue;
    if (prefSrc && SameAddr(e->addr, *prefSrc)) return e;
    last = e;
  }
  return last;
}

void FillResolver(IffEntry* primary) {
  // The resolver library opens the file without O_NONBLOCK: a FIFO at the
  // target of its link (another account's directory) would hold this thread.
  struct stat st {};
  if (stat(_PATH_RESCONF, &st) == 0 && !S_ISREG(st.st_mode)) {
    VQLOG(LOG_D, "[%s] is no regular file: not read", _PATH_RESCONF);
    return;
  }
  struct __res_state res;
  memset(&res, 0, sizeof(res));
  if (res_ninit(&res) != 0) return;
  for (int i = 0; i < res.nscount && i < MAXNS; ++i) {
    const sockaddr_in& ns = res.nsaddr_list[i];
    if (ns.sin_family != AF_INET || ns.sin_addr.s_addr == 0) continue;
    sockaddr_storage ss{};
    OSUtil::MakeSockAddr(AF_INET, &ns.sin_addr, &ss);
    primary->dnsList().push_back(ss);
  }
  for (int i = 0; i < MAXDNSRCH && res.dnsrch[i] != nullptr && res.dnsrch[i][0] != '\0'; ++i) {
    std::string domain = res.dnsrch[i];
    auto& list = primary->dnsSearch;
    if (std::find(list.begin(), list.end(), domain) == list.end()) list.push_back(domain);
  }
  res_nclose(&res);
}
}  // namespace

IffEntry* OSUtil::FindIffToward(IffList* list, size_t from, const sockaddr* dest) {
  if (dest == nullptr || (dest->sa_family != AF_INET && dest->sa_family != AF_INET6)) return nullptr;
  RouteMsgInfo info;
  if (!GetRouteTo(dest, &info) || info.route.ifName.empty()) return nullptr;
  IffEntry* e = PickEntry(list, from, static_cast<uint8_t>(dest->sa_family), info.route.ifName,
                          info.hasPrefSrc ? &info.prefSrc : nullptr);
  if (e == nullptr) return nullptr;
  Log(info.route, "specific gw");
  // The gateway the kernel would use is this entry's way out.
  if (!info.route.noGateway && IsAllZero(e->defGateway)) e->defGateway = info.route.gateway;
  return e;
}

bool OSUtil::GetIffList(IffList* list, bool skipLocal, uint32_t addr, bool wantSpecific) {
  const size_t first = list->size();
  ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) != 0) {
    VQLOG(LOG_W, "getifaddrs error<%s>", strerror(errno));
    return !list->empty();
  }
  for (ifaddrs* p = ifa; p; p = p->ifa_next) {
    if (p->ifa_addr == nullptr) continue;
    uint8_t family = static_cast<uint8_t>(p->ifa_addr->sa_family);
    if (family != AF_INET && family != AF_INET6) continue;
    auto e = std::make_unique<IffEntry>();
    e->family = family;
    CopyAddr(p->ifa_addr, family, &e->addr);
    if (skipLocal && IsLocalAddr(e->addr)) continue;
    if (!CopyAddr(p->ifa_netmask, family, &e->netmask)) e->netmask.ss_family = family;
    CopyAddr(p->ifa_broadaddr, family, &e->broadAddr);  // broadcast or peer (one field)
    e->prefixLen = MaskToPrefix(reinterpret_cast<const sockaddr*>(&e->netmask));
    e->addrList().push_back(e->addr);
    e->name = p->ifa_name ? p->ifa_name : "";
    list->push_back(std::move(e));
  }
  freeifaddrs(ifa);
  if (list->size() == first) return !list->empty();

  RouteList routes;
  if (!GetRouteList(&routes)) {
    VQLOG(LOG_W, "No Primary-Iff ?");
    return true;
  }

  // Gateways per interface, and the default candidate: the main table's
  // default route of the lowest metric (IPv4; IPv6 only when no server
  // address was given). Other tables serve policy routing, not the host's
  // own way out.
  IffEntry* defaultEntry = nullptr;
  const RouteEntry* defaultRoute = nullptr;
  std::vector<std::pair<IffEntry*, uint32_t>> defGwPrio;
  for (const auto& r : routes) {
    if (IsLoopback(r->dest) || IsLoopback(r->gateway)) continue;
    const bool isDefault = r->prefixLen == 0 && IsAllZero(r->dest);
    const bool mainUnicast = r->table == RT_TABLE_MAIN && r->type == RTN_UNICAST;
    for (size_t i = first; i < list->size(); ++i) {
      IffEntry* e = (*list)[i].get();
      if (e->family != r->family || strcasecmp(e->name.c_str(), r->ifName.c_str()) != 0) continue;
      if (!r->noGateway) {
        // Each gateway once: a table of many routes through one gateway
        // must not grow the list (and the appliance's message) with it.
        auto& gws = e->gwList();
        if (std::none_of(gws.begin(), gws.end(),
                         [&](const sockaddr_storage& g) { return SameAddr(g, r->gateway); })) {
          gws.push_back(r->gateway);
        }
        if (isDefault && mainUnicast) {
          auto it = std::find_if(defGwPrio.begin(), defGwPrio.end(),
                                 [e](const auto& p) { return p.first == e; });
          if (it == defGwPrio.end() || r->priority < it->second) {
            e->defGateway = r->gateway;
            if (it == defGwPrio.end()) defGwPrio.emplace_back(e, r->priority);
            else it->second = r->priority;
          }
        }
      }
    }
    if (!isDefault || !mainUnicast || r->ifName.empty()) continue;
    if (addr != 0 && r->family != AF_INET) {
      Log(*r, "Skipping !4gw");
      continue;
    }
    // IPv4 beats IPv6; within a family the lower metric wins, the first on a tie.
    bool better = defaultRoute == nullptr ||
                  (r->family == AF_INET && defaultRoute->family != AF_INET) ||
                  (r->family == defaultRoute->family && r->priority < defaultRoute->priority);
    IffEntry* e = PickEntry(list, first, r->family, r->ifName, nullptr);
    if (better && e) {
      Log(*r, "default gw");
      defaultRoute = r.get();
      defaultEntry = e;
    }
  }

  // The specific candidate is the kernel's own choice toward the server.
  IffEntry* specificEntry = nullptr;
  if (wantSpecific && addr != 0) {
    sockaddr_storage dst{};
    uint32_t netAddr = htonl(addr);
    MakeSockAddr(AF_INET, &netAddr, &dst);
    specificEntry = FindIffToward(list, first, reinterpret_cast<const sockaddr*>(&dst));
  }

  IffEntry* primary = nullptr;
  if (specificEntry) {
    primary = specificEntry;
    VQLOG(LOG_D, "Setting Primary Sp-Iff<%s>", primary->name.c_str());
  } else if (defaultEntry) {
    primary = defaultEntry;
    VQLOG(LOG_D, "Setting Primary<%s>", primary->name.c_str());
  } else {
    VQLOG(LOG_W, "No Primary-Iff ?");
    return true;
  }
  FillResolver(primary);
  primary->primary = true;
  return true;
}
