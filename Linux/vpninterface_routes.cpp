// VpnInterface: the routes of the tunnel's resources and the host routes of
// the packet filter, through the tun interface or past it via the local
// network, and their removal.
#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <strings.h>

#include <bit>
#include <cstring>

#include "Linux/hostchange.h"
#include "Linux/hostfiles.h"
#include "Linux/osroutes.h"
#include "Linux/vpninterface.h"
#include "common/log.h"
#include "tunnel/clientconfig.h"
#include "tunnel/tunnelconfig.h"
#include "tunnel/tunnelhost.h"

namespace {
// There is no family check here; callers pass only AF_INET6 addresses.
const uint8_t* Raw6(const sockaddr_storage& sa) {
  return reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr.s6_addr;
}

// Compares the addresses alone and ignores ports and scope. Unknown or differing families never
// match.
bool SameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  if (a.ss_family == AF_INET6) return memcmp(Raw6(a), Raw6(b), 16) == 0;
  return false;
}

std::string Text6(const uint8_t* raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, raw, buf, sizeof(buf));
  return buf;
}

const sockaddr* Sa(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr*>(&ss); }

// The local address of the control connection: the source the kernel uses
// toward the connection's first hop (the appliance, or the proxy).
bool ControlLocalAddr(const ClientConfig& cc, sockaddr_storage* out) {
  // Asks the kernel's route lookup for the first hop and takes its preferred source address.
  // Returns false when the hop has no IP family, the lookup fails, or the route names no source.
  const SockAddrBuf& hop = cc.GetFirstHop();
  if (hop.Family() != AF_INET && hop.Family() != AF_INET6) return false;
  RouteMsgInfo info;
  if (!GetRouteTo(hop.Sa(), &info) || !info.hasPrefSrc) return false;
  *out = info.prefSrc;
  return true;
}
}  // namespace

// Matches that local address against ClientConfig's interfaces. At most one of ctrl4_ and ctrl6_
// is set, chosen by the family of the match, and both are cleared when there is no match.
void VpnInterface::RefreshVpnSockIff() {
  ClientConfig& cc = host_->GetClientConfig();
  const IffEntry* primary = cc.GetPrimary();
  sockaddr_storage local{};
  const IffEntry* found = nullptr;
  if (ControlLocalAddr(cc, &local)) {
    for (const auto& e : cc.GetInterfaces()) {
      if (e && SameAddr(e->addr, local)) {
        found = e.get();
        break;
      }
    }
  }
  ctrl4_ = found && found->family == AF_INET ? found : nullptr;
  ctrl6_ = found && found->family == AF_INET6 ? found : nullptr;
  // Names are compared without regard to case. No match, no primary, or the same interface all
  // mean single-homed.
  if (!found || !primary || strcasecmp(found->name.c_str(), primary->name.c_str()) == 0) {
    multiHomed_ = false;
    return;
  }
  // The warning is logged once, on the change to multi-homed. Going back to single-homed resets
  // the flag, so a later change logs again.
  if (multiHomed_) return;
  VQLOG(LOG_W,
        "VPN control-channel socket is bound via iff<%s>, which differs from Primary-Iff<%s> - "
        "client appears multi-homed; routing gateway/firstHop/dynamic-exclusion routes via the "
        "socket's iff<%s> to avoid an asymmetric ESP/SSL path",
        found->name.c_str(), primary->name.c_str(), found->name.c_str());
  multiHomed_ = true;
}

bool VpnInterface::PrepareLanRoute(const sockaddr* dest, const LanChoice& choice, uint32_t prefix,
                                   const RouteIndex& existing, PendingRoute* out) const {
  const char* dev = choice.dev.empty() ? nullptr : choice.dev.c_str();
  // A key that cannot be made skips the route.
  if (!RouteKey::Make(dest, Sa(choice.gateway), dev, prefix, &out->key)) return false;
  // A route already present exactly as keyed needs nothing installed and nothing recorded, so
  // removal will never touch it.
  if (existing.Contains(out->key)) {
    VQLOG(LOG_D, "route-kept [%s]", out->key.ToText().c_str());
    return false;
  }
  // Another route of the host at that place stays: ours goes in at the next
  // free IPv6 priority below, where it wins (IPv4 adds do not clash).
  while (out->key.family == AF_INET6 && existing.HoldsPlace(out->key)) {
    if (out->key.metric <= 1) {
      VQLOG(LOG_W, "route left out, no free metric [%s]", out->key.ToText().c_str());
      return false;
    }
    --out->key.metric;
    if (existing.Contains(out->key)) {
      VQLOG(LOG_D, "route-kept [%s]", out->key.ToText().c_str());
      return false;  // ours from before, or the host's
    }
  }
  // A key this interface already installed is neither requested nor journaled twice.
  for (const auto& k : lanInstalled_) {
    if (k == out->key) return false;  // ours already
  }
  // Copies only the family's sockaddr size, since dest points at a sockaddr of that family rather
  // than a full storage.
  memcpy(&out->dest, dest, dest->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  out->gateway = choice.gateway;
  out->prefix = prefix;
  return true;
}

// The undo of every route goes into the journal in one write before the
// first route is requested; refused ones are taken out again.
bool VpnInterface::InstallLanRoutes(const std::vector<PendingRoute>& routes) {
  // Nothing to install means no journal write.
  if (routes.empty()) return true;
  std::vector<std::string> entries;
  for (const auto& r : routes) entries.push_back(HostJournal::kRoutePrefix + r.key.ToText());
  // A failed journal write requests no route and leaves lanInstalled_ unchanged, so no route is
  // installed without its undo on disk.
  if (!HostJournal::Instance().AddAll(entries)) return false;
  std::vector<std::string> refused;
  for (size_t i = 0; i < routes.size(); ++i) {
    const PendingRoute& r = routes[i];
    // The key is recorded before the request and taken back on refusal. entries[i] belongs to
    // routes[i], so the refused journal lines are exact.
    lanInstalled_.push_back(r.key);
    if (!OSUtil::Instance().DoRouteAtMetric(Sa(r.dest), Sa(r.gateway),
                                            r.key.dev.empty() ? nullptr : r.key.dev.c_str(),
                                            r.prefix, 0, true, r.key.metric)) {
      lanInstalled_.pop_back();
      refused.push_back(entries[i]);
    }
  }
  // Drops the journal lines of refused routes, leaving only the undo of routes that were requested
  // successfully.
  HostJournal::Instance().RemoveAll(refused);
  return true;
}

// Uses a fresh route table on each call. Returns true when PrepareLanRoute finds nothing to
// install; otherwise true only when the journal write and the request both succeeded, which shows
// as lanInstalled_ growing.
bool VpnInterface::AddLanRoute(const sockaddr* dest, const LanChoice& choice, uint32_t prefix) {
  RouteList list;
  OSUtil::GetRouteList(&list);
  RouteIndex existing;
  existing.Build(list);
  PendingRoute route;
  if (!PrepareLanRoute(dest, choice, prefix, existing, &route)) return true;
  size_t before = lanInstalled_.size();
  return InstallLanRoutes({route}) && lanInstalled_.size() > before;
}

// One route-table snapshot serves every route of this call. Exclusions go to the LAN and are each
// also recorded in TunnelConfig's lanRoutes lists; includes go on the tun interface after all
// exclusions.
bool VpnInterface::FlashRoutes() {
  RefreshVpnSockIff();
  TunnelConfig& tc = host_->GetTunnelConfig();
  ClientConfig& cc = host_->GetClientConfig();
  const IffList& iffs = cc.GetInterfaces();
  const IffEntry* primary = cc.GetPrimary();
  RouteList list;
  OSUtil::GetRouteList(&list);
  RouteIndex existing;
  existing.Build(list);
  std::vector<PendingRoute> lan;
  struct Include {
    sockaddr_storage dest;
    const sockaddr* gateway;
    uint32_t prefix;
  };
  std::vector<Include> includes;

  VQLOG(LOG_D, "Routing<4> [%u][%u]-->[%s] <%#lx> vpnSockIff<%s> pIff<%s>",
        static_cast<unsigned>(tc.ipResources.size()), static_cast<unsigned>(iffs.size()),
        name_.c_str(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(primary)),
        ctrl4_ ? ctrl4_->name.c_str() : "none", primary ? primary->name.c_str() : "none");
  for (const auto& r : tc.ipResources) {
    sockaddr_storage dest{};
    // Resources hold host byte order. The prefix is the count of mask bits, so 0xFFFFFF00 gives
    // 24.
    uint32_t start = htonl(r->start);
    OSUtil::MakeSockAddr(AF_INET, &start, &dest);
    const uint32_t prefix = static_cast<uint32_t>(std::popcount(r->mask));
    if (r->kind == RES_INCLUDE) {
      // IPv4 includes use the virtual IPv4 address as gateway.
      includes.push_back({dest, tc.vip4.Sa(), prefix});
      continue;
    }
    LanChoice choice = ChooseLan4(iffs, ctrl4_, primary, r->start);
    auto rec = std::make_unique<IpResource>();
    rec->kind = r->kind;
    rec->start = r->start & r->mask;
    rec->mask = r->mask;
    // The record is kept even when no route is prepared; CleanRoutes clears these lists.
    tc.lanRoutes.push_back(std::move(rec));
    PendingRoute route;
    if (PrepareLanRoute(Sa(dest), choice, prefix, existing, &route)) lan.push_back(route);
  }
  VQLOG(LOG_D, "Routing<6> [%u][%u]-->[%s] <%#lx>", static_cast<unsigned>(tc.ip6Resources.size()),
        static_cast<unsigned>(iffs.size()), name_.c_str(),
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(primary)));
  for (const auto& r : tc.ip6Resources) {
    sockaddr_storage dest{};
    OSUtil::MakeSockAddr(AF_INET6, r->address.data(), &dest);
    // An IPv6 prefix above 128 is used as 128.
    const uint32_t prefix = r->prefix > 128 ? 128 : r->prefix;
    if (r->kind == RES_INCLUDE) {
      // On the tun interface the route needs no gateway.
      includes.push_back({dest, nullptr, prefix});
      continue;
    }
    LanChoice choice = ChooseLan6(iffs, ctrl6_, primary, r->address.data());
    auto rec = std::make_unique<Ip6Resource>();
    rec->kind = r->kind;
    rec->address = r->address;
    rec->prefix = static_cast<uint8_t>(prefix);
    rec->text = r->text;
    tc.lanRoutes6.push_back(std::move(rec));
    PendingRoute route;
    if (PrepareLanRoute(Sa(dest), choice, prefix, existing, &route)) lan.push_back(route);
  }
  // The exclusions first (the control connection's first hop among them),
  // so that no include sends the control connection into the tunnel.
  if (!InstallLanRoutes(lan)) return false;
  // The results of the include routes are not checked. They sit on the tun interface and leave
  // with the device.
  for (const auto& inc : includes)
    OSUtil::Instance().DoRoute4(Sa(inc.dest), inc.gateway, name_.c_str(), inc.prefix, 0, true);
  return true;
}

bool VpnInterface::RouteViaVpn(const sockaddr_storage& address) {
  if (fd_ < 0) return false;
  TunnelConfig& tc = host_->GetTunnelConfig();
  RaisedBracket raised;
  // IPv4 gets a /32 host route with the virtual address as gateway; IPv6 gets a /128 route without
  // a gateway.
  if (address.ss_family == AF_INET)
    return OSUtil::Instance().DoRoute4(Sa(address), tc.vip4.Sa(), name_.c_str(), 32, 0, true);
  if (address.ss_family == AF_INET6)
    return OSUtil::Instance().DoRoute4(Sa(address), nullptr, name_.c_str(), 128, 0, true);
  return false;
}

bool VpnInterface::RouteViaLAN(const sockaddr_storage& address, uint32_t address4) {
  // Only while the interface is up: the owner's lock is held from IffConfig to IffDown.
  if (fd_ < 0 || address.ss_family != AF_INET) return false;
  // Recomputed on each call, so the LAN choice uses the current control-connection interface.
  RefreshVpnSockIff();
  TunnelConfig& tc = host_->GetTunnelConfig();
  ClientConfig& cc = host_->GetClientConfig();
  LanChoice choice = ChooseLan4(cc.GetInterfaces(), ctrl4_, cc.GetPrimary(), address4);
  // The exclusion is recorded before the route is tried, so it is listed even if the route fails,
  // and CleanRoutes clears it.
  auto rec = std::make_unique<IpResource>();
  rec->kind = RES_EXCLUDE;
  rec->start = address4;
  // The all-ones mask is a single host, matching the /32 route.
  rec->mask = 0xffffffffu;
  tc.lanRoutes.push_back(std::move(rec));
  RaisedBracket raised;
  return AddLanRoute(Sa(address), choice, 32);
}

bool VpnInterface::RouteViaLAN6(const sockaddr_storage& address) {
  if (fd_ < 0 || address.ss_family != AF_INET6) return false;
  RefreshVpnSockIff();
  TunnelConfig& tc = host_->GetTunnelConfig();
  ClientConfig& cc = host_->GetClientConfig();
  const uint8_t* raw = Raw6(address);
  LanChoice choice = ChooseLan6(cc.GetInterfaces(), ctrl6_, cc.GetPrimary(), raw);
  auto rec = std::make_unique<Ip6Resource>();
  rec->kind = RES_EXCLUDE;
  memcpy(rec->address.data(), raw, 16);
  rec->prefix = 128;
  rec->text = Text6(raw);
  tc.lanRoutes6.push_back(std::move(rec));
  RaisedBracket raised;
  return AddLanRoute(Sa(address), choice, 128);
}

void VpnInterface::CleanRoutes() {
  TunnelConfig& tc = host_->GetTunnelConfig();
  VQLOG(LOG_D, "UnRouting<4> [%u]-->[%s]", static_cast<unsigned>(tc.lanRoutes.size()),
        name_.c_str());
  VQLOG(LOG_D, "UnRouting<6> [%u]-->[%s]", static_cast<unsigned>(tc.lanRoutes6.size()),
        name_.c_str());
  // Privileges are needed only when this interface installed LAN routes; the TunnelConfig lists
  // are cleared either way.
  if (!lanInstalled_.empty()) {
    RaisedBracket raised;
    RouteList routes;
    OSUtil::GetRouteList(&routes);
    RouteIndex index;
    index.Build(routes);
    std::vector<std::string> done;
    // Removes the newest route first, the reverse of installation.
    for (auto it = lanInstalled_.rbegin(); it != lanInstalled_.rend(); ++it) {
      // A route someone deleted or changed meanwhile is not ours to touch.
      if (index.Contains(*it)) {
        sockaddr_storage dest{}, gw{};
        it->ToSockAddrs(&dest, &gw);
        // An IPv4 /32 route is removed as a host route (RTF_HOST).
        uint32_t flags = RTF_UP | (it->family == AF_INET && it->prefix == 32 ? RTF_HOST : 0);
        OSUtil::Instance().DoRouteAtMetric(Sa(dest), it->HasGateway() ? Sa(gw) : nullptr,
                                           it->dev.empty() ? nullptr : it->dev.c_str(), it->prefix,
                                           flags, false, it->metric);
      }
      // The journal line is removed whether or not the route was deleted, because a route that
      // changed is no longer the one journaled.
      done.push_back(HostJournal::kRoutePrefix + it->ToText());
    }
    HostJournal::Instance().RemoveAll(done);
    lanInstalled_.clear();
  }
  tc.lanRoutes.clear();
  tc.lanRoutes6.clear();
}

// An instance that already holds the lock skips recovery; a fresh take recovers what the previous
// owner left.
bool VpnInterface::TakeHostOwnership() {
  HostJournal& journal = HostJournal::Instance();
  if (journal.IsOwner()) return true;
  if (!journal.TakeOwnership()) return false;
  RecoverOwnedState();
  return true;
}

void VpnInterface::RecoverHostState() {
  RaisedBracket raised;
  // Only a journal (or the temporary file of its first write) left behind
  // is worth a lock: a start with nothing to replay holds none, so stopping
  // it keeps no tunnel out.
  if (HostJournal::Instance().HasLeftOvers()) {
    // The lock is released again at once, since it is otherwise held only from IffConfig to
    // IffDown.
    if (TakeHostOwnership())
      HostJournal::Instance().ReleaseOwnership();
    else
      VQLOG(LOG_W, "host changes of a live instance, no recovery");
  }
  // DNS recovery runs whether or not the lock was taken.
  HostDns::RecoverAtStart();
}

// Only while holding the owner's lock: the journal's last owner is dead.
void VpnInterface::RecoverOwnedState() {
  bool untrusted = false;
  // untrusted marks a journal that must not be cleared; its lines are still replayed below.
  std::vector<std::string> left = HostJournal::Instance().ReadLeftOver(&untrusted);
  hostfiles::RemoveStaleTemps(HostJournal::Path());
  RouteList routes;
  OSUtil::GetRouteList(&routes);
  RouteIndex index;
  index.Build(routes);
  const std::string prefix = HostJournal::kRoutePrefix;
  // Lines without the route prefix, lines that do not parse, and lines whose route the host no
  // longer holds exactly are all skipped.
  for (const auto& entry : left) {
    RouteKey key;
    if (entry.compare(0, prefix.size(), prefix) != 0 ||
        !RouteKey::FromText(std::string_view(entry).substr(prefix.size()), &key) ||
        !index.Contains(key)) {
      continue;
    }
    VQLOG(LOG_I, "removing route of an earlier run [%s]", key.ToText().c_str());
    sockaddr_storage dest{}, gw{};
    key.ToSockAddrs(&dest, &gw);
    uint32_t flags = RTF_UP | (key.family == AF_INET && key.prefix == 32 ? RTF_HOST : 0);
    OSUtil::Instance().DoRouteAtMetric(Sa(dest), key.HasGateway() ? Sa(gw) : nullptr,
                                       key.dev.empty() ? nullptr : key.dev.c_str(), key.prefix,
                                       flags, false, key.metric);
  }
  // A file that was not trusted stays for someone to look at.
  if (!untrusted) HostJournal::Instance().Clear();
}
