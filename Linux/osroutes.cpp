// OSUtil's routes: the rtnetlink route dump, IPv4 route changes through the
// route ioctls and IPv6 route changes through acknowledged rtnetlink requests.
#include "Linux/osroutes.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "Linux/netlinkutil.h"
#include "common/log.h"

namespace {
bool IsZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Raw address bytes of a socket address (4 or 16), nullptr for none.
const uint8_t* RawAddr(const sockaddr* sa, size_t* len) {
  // On nullptr, *len is left as it was, so callers only read len after checking the returned
  // pointer; any family other than AF_INET and AF_INET6 yields nullptr.
  if (sa == nullptr) return nullptr;
  if (sa->sa_family == AF_INET) {
    *len = 4;
    return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  }
  if (sa->sa_family == AF_INET6) {
    *len = 16;
    return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  }
  return nullptr;
}

bool HasAddr(const sockaddr* sa) {
  size_t len = 0;
  const uint8_t* raw = RawAddr(sa, &len);
  return raw != nullptr && !IsZero(raw, len);
}

std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN + 16] = {};
  if (sa == nullptr) return "(null)";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
    return buf;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf));
    std::string text = buf;
    if (sin6->sin6_scope_id != 0) text += "@" + std::to_string(sin6->sin6_scope_id);
    return text;
  }
  return "0.0.0.0";
}

// An address attribute of exactly the family's size into a socket address.
void ReadAddrAttr(SpanReader payload, uint8_t family, sockaddr_storage* out, bool* present) {
  // payload comes by value, so reading here never moves the caller's reader. Any family but
  // AF_INET expects 16 bytes, and an attribute of another length is ignored, leaving out and
  // *present untouched.
  size_t want = family == AF_INET ? 4 : 16;
  std::span<const uint8_t> bytes;
  if (payload.Remaining() != want || !payload.ReadSpan(want, &bytes)) return;
  OSUtil::MakeSockAddr(family, bytes.data(), out);
  if (present) *present = true;
}
}  // namespace

// Fails only on a short header or a family other than IPv4/IPv6; malformed attributes are skipped.
// Fields of out that no attribute sets keep their prior values, so callers pass a freshly
// constructed RouteMsgInfo.
bool ParseRouteMsg(SpanReader body, RouteMsgInfo* out) {
  rtmsg hdr;
  if (!body.ReadStruct(&hdr)) return false;
  if (hdr.rtm_family != AF_INET && hdr.rtm_family != AF_INET6) return false;
  RouteEntry& r = out->route;
  r.family = hdr.rtm_family;
  r.prefixLen = hdr.rtm_dst_len;
  // The mask is meaningful only for IPv4: /24 gives 0xFFFFFFFF << 8 = 0xFFFFFF00 and /0 gives 0.
  // Lengths of 32 or more give all ones instead of shifting by zero or a negative count. Any IPv6
  // prefix but /0 also gives all ones.
  r.mask = (hdr.rtm_dst_len == 0 || hdr.rtm_family != AF_INET)
               ? (hdr.rtm_dst_len == 0 ? 0 : 0xFFFFFFFFu)
               : (hdr.rtm_dst_len >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - hdr.rtm_dst_len));
  // The header's table field is 8 bits wide; an RTA_TABLE attribute later in the message overrides
  // it with the full 32-bit id.
  r.table = hdr.rtm_table;
  r.type = hdr.rtm_type;
  uint16_t type = 0;
  SpanReader payload(nullptr, 0);
  while (netlink::ReadAttr(&body, &type, &payload)) {
    uint32_t v = 0;
    switch (type) {
      case RTA_DST: ReadAddrAttr(payload, r.family, &r.dest, nullptr); break;
      case RTA_GATEWAY: ReadAddrAttr(payload, r.family, &r.gateway, nullptr); break;
      case RTA_PREFSRC: ReadAddrAttr(payload, r.family, &out->prefSrc, &out->hasPrefSrc); break;
      case RTA_OIF:
        // Integer attributes are taken only when exactly 4 bytes long; others are ignored.
        if (payload.Remaining() == 4 && payload.ReadU32LE(&v)) out->oif = v;
        break;
      case RTA_PRIORITY:
        if (payload.Remaining() == 4 && payload.ReadU32LE(&v)) r.priority = v;
        break;
      case RTA_TABLE:
        if (payload.Remaining() == 4 && payload.ReadU32LE(&v)) r.table = v;
        break;
      default: break;
    }
  }
  // noGateway is set when no RTA_GATEWAY attribute filled the gateway with an IP family, or when
  // the gateway is all zero.
  size_t len = 0;
  const uint8_t* gw = RawAddr(reinterpret_cast<const sockaddr*>(&r.gateway), &len);
  r.noGateway = gw == nullptr || IsZero(gw, len);
  return true;
}

// Answers "" for index 0 and for an index no interface has, for example one removed since the
// dump.
std::string IndexToName(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || if_indextoname(index, name) == nullptr) return "";
  return name;
}

// Appends to list without clearing it, and returns whether list is non-empty afterwards, so a
// failure still returns true when the caller's list already held entries.
bool OSUtil::GetRouteList(RouteList* list) {
  netlink::Socket nl;
  int rc = nl.Open(NETLINK_ROUTE);
  if (rc < 0) {
    VQLOG(LOG_W, "NL-Sock-Create Error<%s>", strerror(-rc));
    return !list->empty();
  }
  rtmsg rt{};
  rt.rtm_family = AF_UNSPEC;
  rt.rtm_table = RT_TABLE_MAIN;
  rc = nl.SendDump(RTM_GETROUTE, &rt, sizeof(rt));
  if (rc < 0) {
    VQLOG(LOG_W, "NL-Send Error<%s>", strerror(-rc));
    return !list->empty();
  }
  // Entries are kept back until the dump is complete: a failed dump appends
  // nothing rather than a partial table.
  RouteList found;
  // Caches index-to-name lookups per dump: fifty routes on one interface cost a single
  // if_indextoname call.
  std::unordered_map<uint32_t, std::string> names;
  auto onMessage = [&](const netlink::Message& msg) {
    if (msg.type != RTM_NEWROUTE) return;
    RouteMsgInfo info;
    if (!ParseRouteMsg(msg.body, &info)) return;
    if (info.oif != 0) {
      auto it = names.find(info.oif);
      if (it == names.end()) it = names.emplace(info.oif, IndexToName(info.oif)).first;
      info.route.ifName = it->second;
    }
    found.push_back(std::make_unique<RouteEntry>(info.route));
  };
  bool recvError = false;
  // recvError separates a failing socket receive from an NLMSG_ERROR reply from the kernel; both
  // come back as a negative errno in rc.
  rc = nl.Receive(onMessage, &recvError);
  if (rc < 0) {
    if (recvError) {
      VQLOG(LOG_W, "NL-Recv Error<%s>", strerror(-rc));
    } else {
      VQLOG(LOG_W, "NLMSG_ERROR [%d]", rc);
    }
    return !list->empty();
  }
  for (auto& r : found) list->push_back(std::move(r));
  return !list->empty();
}

// Asks the kernel which route it would use for one address, not a dump. The first RTM_NEWROUTE
// reply that parses wins, and later replies are ignored.
bool GetRouteTo(const sockaddr* dest, RouteMsgInfo* out) {
  size_t alen = 0;
  const uint8_t* raw = RawAddr(dest, &alen);
  if (raw == nullptr) return false;
  netlink::Socket nl;
  int rc = nl.Open(NETLINK_ROUTE);
  if (rc < 0) {
    VQLOG(LOG_W, "NL-Sock-Create Error<%s>", strerror(-rc));
    return false;
  }
  std::vector<uint8_t> req(sizeof(nlmsghdr), 0);
  nlmsghdr nh{};
  nh.nlmsg_type = RTM_GETROUTE;
  nh.nlmsg_flags = NLM_F_REQUEST;
  memcpy(req.data(), &nh, sizeof(nh));
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(dest->sa_family);
  // A full-length prefix makes this a host lookup: 4 bytes give /32 and 16 bytes give /128.
  rt.rtm_dst_len = static_cast<unsigned char>(alen * 8);
  netlink::Append(&req, &rt, sizeof(rt));
  netlink::AppendAttr(&req, RTA_DST, raw, alen);
  netlink::FinishRequest(&req);
  rc = nl.Send(&req);
  if (rc < 0) {
    VQLOG(LOG_W, "NL-Send Error<%s>", strerror(-rc));
    return false;
  }
  bool found = false;
  auto onMessage = [&](const netlink::Message& msg) {
    if (found || msg.type != RTM_NEWROUTE) return;
    found = ParseRouteMsg(msg.body, out);
  };
  rc = nl.Receive(onMessage, nullptr, true);
  if (rc < 0) {
    VQLOG(LOG_D, "route-get error<%s>", strerror(-rc));
    return false;
  }
  // The name is resolved only once a route was found; an oif of 0 gives "".
  if (found) out->route.ifName = IndexToName(out->oif);
  return found;
}

std::string OSUtil::RouteText(const RouteEntry& route) {
  static const struct {
    uint32_t bit;
    char letter;
  } kFlags[] = {{0x1, 'U'},     {0x2, 'G'},   {0x4, 'H'},   {0x10, 'D'},
                {0x20, 'M'},    {0x10000, 'C'}, {0x800, 'S'}, {0x20000, 'W'},
                {0x400, 'L'},   {0x1000000, 'I'}, {0x2000000, 'N'}};
  std::string letters;
  for (const auto& f : kFlags) {
    if (route.flags & f.bit) letters += f.letter;
  }
  // Added on top of the flag letters, so a route with no gateway whose flags also hold the 'L' bit
  // shows "L" twice.
  if (route.noGateway) letters += 'L';
  char line[512];
  snprintf(line, sizeof(line), "[%s] [%s/%u] [%s] [%s] [%u]", route.ifName.c_str(),
           AddrText(reinterpret_cast<const sockaddr*>(&route.dest)).c_str(), route.prefixLen,
           AddrText(reinterpret_cast<const sockaddr*>(&route.gateway)).c_str(), letters.c_str(),
           route.family);
  return line;
}

void OSUtil::Log(const RouteEntry& route, const char* title) {
  VQLOG(LOG_D, "%s %s", title, RouteText(route).c_str());
}

// Returns before dumping routes when debug logging is off. Each entry is reset right after it is
// printed, so the table is freed while the loop runs.
void OSUtil::LogRouteList(const char* title) {
  if (!Logger::IsOn(LOG_D)) return;
  VQLOG(LOG_D, "------------------------ %s ------------------------", title);
  RouteList list;
  GetRouteList(&list);
  for (auto& r : list) {
    VQLOG(LOG_D, "%s", RouteText(*r).c_str());
    r.reset();
  }
}

// ---- route changes ----

namespace {
// A route change's identity: family, destination, prefix, gateway and device.
void MakeKey(const sockaddr* dest, const sockaddr* gateway, const char* ifName, uint32_t prefixLen,
             uint8_t* family, uint8_t* destOut, uint8_t* gwOut, uint32_t* prefixOut,
             std::string* ifOut) {
  // destOut and gwOut must hold 16 bytes; only 4 are written for IPv4 and nothing for a missing
  // address. FindRecord compares all 16 bytes, so the key must start zeroed. dest must be
  // non-null.
  size_t len = 0;
  const uint8_t* raw = RawAddr(dest, &len);
  *family = static_cast<uint8_t>(dest->sa_family);
  if (raw) memcpy(destOut, raw, len);
  raw = RawAddr(gateway, &len);
  // A gateway of another family than dest is ignored, leaving the key's gateway zero, as for no
  // gateway.
  if (raw && gateway->sa_family == dest->sa_family) memcpy(gwOut, raw, len);
  *prefixOut = prefixLen;
  *ifOut = ifName ? ifName : "";
}

// A stored address with no IP family matches an all-zero key, so "no gateway" equals a zero
// gateway. The lengths must also agree, so an IPv4 entry never matches an IPv6 key.
bool SameAddr(const sockaddr_storage& a, const uint8_t* raw, uint8_t family) {
  size_t len = 0;
  const uint8_t* p = RawAddr(reinterpret_cast<const sockaddr*>(&a), &len);
  size_t want = family == AF_INET ? 4 : 16;
  if (p == nullptr) return IsZero(raw, want);
  return len == want && memcmp(p, raw, want) == 0;
}
}  // namespace

// Linear search over the records, with routeLock_ held by the caller. Metric is not compared, so
// there is at most one record per route, whichever priority it went in at.
OSUtil::RouteRecord* OSUtil::FindRecord(const RouteRecord& key) {
  for (auto& r : routeRecords_) {
    if (r->family == key.family && r->prefixLen == key.prefixLen &&
        memcmp(r->dest, key.dest, 16) == 0 && memcmp(r->gateway, key.gateway, 16) == 0 &&
        r->ifName == key.ifName) {
      return r.get();
    }
  }
  return nullptr;
}

// Returns 0 or a negative errno. dest is read as sockaddr_in whatever its family, so callers send
// only IPv4 here.
int OSUtil::DoRoute4Ioctl(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                          uint32_t prefixLen, uint32_t flags, bool add) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    int e = errno;
    VQLOG(LOG_W, "open-rs error<%s>", strerror(e));
    return -e;
  }
  rtentry rt{};
  sockaddr_storage ss{};
  OSUtil::MakeSockAddr(AF_INET, &reinterpret_cast<const sockaddr_in*>(dest)->sin_addr, &ss);
  memcpy(&rt.rt_dst, &ss, sizeof(sockaddr_in));
  bool hasGw = gateway != nullptr && gateway->sa_family == AF_INET && HasAddr(gateway);
  if (hasGw) {
    OSUtil::MakeSockAddr(AF_INET, &reinterpret_cast<const sockaddr_in*>(gateway)->sin_addr, &ss);
    memcpy(&rt.rt_gateway, &ss, sizeof(sockaddr_in));
  } else {
    // Without a usable IPv4 gateway only the family is set, and the kernel sees gateway 0.0.0.0.
    reinterpret_cast<sockaddr_in*>(&rt.rt_gateway)->sin_family = AF_INET;
  }
  OSUtil::MakeNetMask(AF_INET, prefixLen, &ss);
  memcpy(&rt.rt_genmask, &ss, sizeof(sockaddr_in));
  char dev[IFNAMSIZ] = {};
  if (ifName && *ifName) {
    // The name is cut to IFNAMSIZ-1 bytes; the zeroed buffer supplies the terminator, and it
    // outlives the ioctl that reads rt_dev.
    memcpy(dev, ifName, strnlen(ifName, IFNAMSIZ - 1));
    rt.rt_dev = dev;
  }
  if (add) {
    // For example, a /32 via a gateway is added as RTF_UP|RTF_HOST|RTF_GATEWAY with metric 1.
    rt.rt_flags = RTF_UP | (prefixLen == 32 ? RTF_HOST : 0) | (hasGw ? RTF_GATEWAY : 0);
    rt.rt_metric = 1;
  } else {
    // With RTF_GATEWAY the kernel matches the gateway too, so the delete
    // takes our route and not another one to the same destination.
    rt.rt_flags = static_cast<unsigned short>((flags & 0xFFFF) | (hasGw ? RTF_GATEWAY : 0));
    rt.rt_metric = 0;
  }
  int rc = ioctl(s, add ? SIOCADDRT : SIOCDELRT, &rt) == 0 ? 0 : -errno;
  close(s);
  return rc;
}

// Returns 0 or a negative errno from sending or from the acknowledgement. Callers rely on -EEXIST
// coming back from an add. A destination that is not IPv6 is sent as ::.
int OSUtil::SendRoute6(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                       uint32_t prefixLen, bool add, uint32_t metric) {
  size_t len = 0;
  const uint8_t* dst = RawAddr(dest, &len);
  uint8_t zero[16] = {};
  if (dst == nullptr || len != 16) dst = zero;
  netlink::Socket nl;
  int rc = nl.Open(NETLINK_ROUTE);
  if (rc < 0) {
    VQLOG(LOG_W, "open-rs error<%s>", strerror(-rc));
    return rc;
  }
  std::vector<uint8_t> req(sizeof(nlmsghdr), 0);
  nlmsghdr nh{};
  nh.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
  // Acknowledged, so a route the kernel refused is reported, not assumed.
  nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_EXCL | NLM_F_CREATE : 0);
  memcpy(req.data(), &nh, sizeof(nh));
  rtmsg rt{};
  rt.rtm_family = AF_INET6;
  rt.rtm_dst_len = static_cast<unsigned char>(prefixLen > 128 ? 128 : prefixLen);
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = add ? RTPROT_STATIC : RTPROT_UNSPEC;
  rt.rtm_scope = RT_SCOPE_UNIVERSE;
  rt.rtm_type = RTN_UNICAST;
  netlink::Append(&req, &rt, sizeof(rt));
  netlink::AppendAttr(&req, RTA_DST, dst, 16);
  // if_nametoindex answers 0 for an unknown name, so an unknown device is sent as no output
  // interface.
  uint32_t oif = (ifName && *ifName) ? if_nametoindex(ifName) : 0;
  netlink::AppendAttr(&req, RTA_OIF, &oif, sizeof(oif));
  uint32_t prio = metric;
  // The priority is sent on deletes too, so a delete targets the route at that metric only.
  netlink::AppendAttr(&req, RTA_PRIORITY, &prio, sizeof(prio));
  const uint8_t* gw = RawAddr(gateway, &len);
  if (gw && len == 16 && !IsZero(gw, 16)) netlink::AppendAttr(&req, RTA_GATEWAY, gw, 16);
  netlink::FinishRequest(&req);
  rc = nl.Send(&req);
  if (rc == 0) rc = nl.Receive([](const netlink::Message&) {});
  return rc;
}

bool OSUtil::DoNetlinkRoute6(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                             uint32_t prefixLen, uint32_t flags, bool add) {
  int err = 0;
  return DoNetlinkRoute6(dest, gateway, ifName, prefixLen, flags, add, &err);
}

// Bypasses routeRecords_ and routeLock_ and always uses kRoute6Metric. *err gets the positive
// errno (rc = -EEXIST gives EEXIST), or 0 on success.
bool OSUtil::DoNetlinkRoute6(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                             uint32_t prefixLen, uint32_t flags, bool add, int* err) {
  VQLOG(LOG_D, "route %s %s/%u[%d] --> %s/%s-%d", add ? "ADD" : "DELETE", AddrText(dest).c_str(),
        prefixLen, static_cast<int>(flags), AddrText(gateway).c_str(), ifName ? ifName : "(null)",
        ifName ? static_cast<int>(if_nametoindex(ifName)) : 0);
  int rc = SendRoute6(dest, gateway, ifName, prefixLen, add, kRoute6Metric);
  *err = -rc;
  if (rc < 0) {
    VQLOG(LOG_W, "route %s error<%s>", add ? "ADD" : "DELETE", strerror(-rc));
    return false;
  }
  return true;
}

// An add met EEXIST. When it is the very route asked for, it stays and is
// remembered as the host's. Another route at that place is never removed:
// an IPv6 route of ours may go in at the next free priority below, where it
// wins and theirs stays as it is.
bool OSUtil::HandleRouteExists(const RouteRecord& key, const sockaddr* dest,
                               const sockaddr* gateway, const char* ifName, uint32_t prefixLen,
                               bool mayLower) {
  // Only routes of the key's family, main table, prefix and destination count. Every such priority
  // goes into taken. For IPv6, only an entry at key.metric can be the same route. An empty ifName
  // in the key matches any interface.
  RouteList routes;
  GetRouteList(&routes);
  const RouteEntry* same = nullptr;
  std::vector<uint32_t> taken;
  for (const auto& r : routes) {
    if (r->family != key.family || r->table != RT_TABLE_MAIN || r->prefixLen != prefixLen ||
        !SameAddr(r->dest, key.dest, key.family)) {
      continue;
    }
    taken.push_back(r->priority);
    if (key.family == AF_INET6 && r->priority != key.metric) continue;
    bool sameGw = SameAddr(r->gateway, key.gateway, key.family);
    bool sameIf = key.ifName.empty() || r->ifName == key.ifName;
    if (sameGw && sameIf && !same) same = r.get();
  }
  if (same) {
    VQLOG(LOG_D, "route-kept %s", RouteText(*same).c_str());
    auto rec = std::make_unique<RouteRecord>(key);
    // A KEPT record makes the later delete of this route forget it instead of removing the host's
    // route.
    rec->kind = RouteRecord::KEPT;
    routeRecords_.push_back(std::move(rec));
    return true;
  }
  if (key.family == AF_INET6 && mayLower) {
    // Tries priorities from key.metric-1 down to 1, skipping taken ones. With metric 100 and the
    // host at 100 and 99, the first try is 98.
    for (uint32_t metric = key.metric; metric > 1;) {
      --metric;
      if (std::find(taken.begin(), taken.end(), metric) != taken.end()) continue;
      int rc = SendRoute6(dest, gateway, ifName, prefixLen, true, metric);
      if (rc == -EEXIST) continue;  // appeared meanwhile
      if (rc < 0) {
        VQLOG(LOG_W, "route ADD metric<%u> error<%s>", metric, strerror(-rc));
        return false;
      }
      VQLOG(LOG_I, "route %s/%u beside the host's, metric<%u>", AddrText(dest).c_str(), prefixLen,
            metric);
      auto rec = std::make_unique<RouteRecord>(key);
      // The lowered metric is recorded so that the delete later removes this route and not one at
      // the original priority.
      rec->metric = metric;
      routeRecords_.push_back(std::move(rec));
      return true;
    }
  }
  VQLOG(LOG_W, "route %s/%u left out: the host has another route there", AddrText(dest).c_str(),
        prefixLen);
  return false;
}

// Despite its name it handles both families: IPv4 through the ioctl, anything else as IPv6 at
// kRoute6Metric, with a lower priority allowed on conflict. DoRouteAtMetric uses a fixed metric
// and never lowers.
bool OSUtil::DoRoute4(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                      uint32_t prefixLen, uint32_t flags, bool add) {
  std::lock_guard<std::mutex> guard(routeLock_);
  return DoRouteLocked(dest, gateway, ifName, prefixLen, flags, add, kRoute6Metric, true);
}

bool OSUtil::DoRouteAtMetric(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                             uint32_t prefixLen, uint32_t flags, bool add, uint32_t metric6) {
  std::lock_guard<std::mutex> guard(routeLock_);
  return DoRouteLocked(dest, gateway, ifName, prefixLen, flags, add, metric6, false);
}

// Requires routeLock_ to be held. Any destination not AF_INET is treated as IPv6.
bool OSUtil::DoRouteLocked(const sockaddr* dest, const sockaddr* gateway, const char* ifName,
                           uint32_t prefixLen, uint32_t flags, bool add, uint32_t metric6,
                           bool mayLower) {
  if (dest == nullptr) return false;
  const bool v4 = dest->sa_family == AF_INET;
  VQLOG(LOG_D, "route %s %s/%u[%d] --> %s/%s-%d", add ? "ADD" : "DELETE", AddrText(dest).c_str(),
        prefixLen, static_cast<int>(flags), AddrText(gateway).c_str(), ifName ? ifName : "(null)",
        ifName ? static_cast<int>(if_nametoindex(ifName)) : 0);
  RouteRecord key;
  MakeKey(dest, gateway, ifName, prefixLen, &key.family, key.dest, key.gateway, &key.prefixLen,
          &key.ifName);
  if (!v4) key.family = AF_INET6;
  key.metric = v4 ? 0 : metric6;

  RouteRecord* rec = FindRecord(key);
  if (!add && rec && rec->kind == RouteRecord::KEPT) {
    // The host had this route before we asked for it: it stays.
    VQLOG(LOG_D, "route-kept %s/%u", AddrText(dest).c_str(), prefixLen);
    routeRecords_.erase(std::find_if(routeRecords_.begin(), routeRecords_.end(),
                                     [&](const auto& p) { return p.get() == rec; }));
    return true;
  }
  // Ours stays where it was put.
  if (rec && !v4) key.metric = rec->metric;
  int rc = v4 ? DoRoute4Ioctl(dest, gateway, ifName, prefixLen, flags, add)
              : SendRoute6(dest, gateway, ifName, prefixLen, add, key.metric);
  if (add) {
    if (rc == -EEXIST) {
      // EEXIST with a record means this object added the route earlier, so the add counts as done
      // and no duplicate record is made.
      if (rec) return true;  // our own earlier add
      return HandleRouteExists(key, dest, gateway, ifName, prefixLen, mayLower);
    }
    if (rc < 0) {
      VQLOG(LOG_W, "route %s error<%s>", "ADD", strerror(-rc));
      return false;
    }
    if (!rec) routeRecords_.push_back(std::make_unique<RouteRecord>(key));
    return true;
  }
  // A delete of a route that is already gone (ESRCH) counts as success. The record is dropped
  // whatever the kernel answered.
  if (rc < 0 && rc != -ESRCH) VQLOG(LOG_D, "route %s error<%s>", "DELETE", strerror(-rc));
  if (rec) {
    routeRecords_.erase(std::find_if(routeRecords_.begin(), routeRecords_.end(),
                                     [&](const auto& p) { return p.get() == rec; }));
  }
  return rc == 0 || rc == -ESRCH;
}

// Drops the records only; kernel routes stay. An empty name is ignored, so records without a
// device never go this way.
void OSUtil::ForgetRoutesOf(const std::string& ifName) {
  if (ifName.empty()) return;
  std::lock_guard<std::mutex> guard(routeLock_);
  routeRecords_.erase(std::remove_if(routeRecords_.begin(), routeRecords_.end(),
                                     [&](const auto& r) { return r->ifName == ifName; }),
                      routeRecords_.end());
}

// Reads the count under routeLock_, since adds and deletes change the vector on other threads.
size_t OSUtil::RouteRecordCount() {
  std::lock_guard<std::mutex> guard(routeLock_);
  return routeRecords_.size();
}
