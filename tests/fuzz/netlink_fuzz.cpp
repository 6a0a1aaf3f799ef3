// The netlink reply readers on arbitrary datagrams: the message walk, the
// attribute walk, address and route messages and the entries built from them.
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Linux/netlinkutil.h"
#include "Linux/osroutes.h"
#include "Linux/vqifaddrs.h"

namespace {
// Aborts so the fuzzer keeps the input as a crash.
void Check(bool ok) {
  if (!ok) abort();
}

// A null address is accepted; a present one must carry the family the message announced.
void CheckAddr(const sockaddr* sa, uint8_t family) {
  if (sa) Check(sa->sa_family == family);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input opens with the expected sequence number and port id as two little-endian 32-bit
  // words; shorter inputs are skipped and the rest is the datagram.
  SpanReader head(data, size);
  uint32_t seq = 0, port = 0;
  if (!head.ReadU32LE(&seq) || !head.ReadU32LE(&port)) return 0;
  std::span<const uint8_t> rest = head.Rest();
  size_t messages = 0;
  int error = 0;
  netlink::WalkResult r = netlink::WalkDatagram(rest, seq, port, [&](const netlink::Message& m) {
    ++messages;
    Check(m.seq == seq && m.portId == port);
    // Each message's body plus its 16-byte netlink header must fit inside the datagram.
    Check(m.body.Remaining() + 16 <= rest.size());
    // Attributes advance and end inside the body.
    SpanReader attrs = m.body;
    uint16_t type;
    SpanReader payload(nullptr, 0);
    size_t last = attrs.Position();
    // Up to 8 bytes of the message's fixed part are skipped; each attribute read must then move
    // the position strictly forward, so the loop always ends.
    attrs.Skip(std::min<size_t>(attrs.Remaining(), 8));
    while (netlink::ReadAttr(&attrs, &type, &payload)) {
      Check(attrs.Position() > last);
      last = attrs.Position();
    }
    IfAddrMsgInfo info;
    if (ParseIfAddrMsg(m.body, &info)) {
      Check(info.label.size() <= IFNAMSIZ);
      // Bit 0 of the message flags chooses point-to-point or broadcast, so both kinds of entry get
      // built.
      unsigned flags = IFF_UP | (m.flags & 1 ? IFF_POINTOPOINT : IFF_BROADCAST);
      ifaddrs* e = BuildIfAddrsEntry(info, "fz0", flags);
      if (e) {
        Check(info.family == AF_INET || info.family == AF_INET6);
        CheckAddr(e->ifa_addr, info.family);
        CheckAddr(e->ifa_netmask, info.family);
        CheckAddr(e->ifa_broadaddr, info.family);
        // Address and netmask are set together or left out together.
        Check((e->ifa_addr == nullptr) == (e->ifa_netmask == nullptr));
        freeifaddrs(e);
      }
    }
    RouteMsgInfo route;
    if (ParseRouteMsg(m.body, &route)) {
      Check(route.route.family == AF_INET || route.route.family == AF_INET6);
      // A prefix length of 0 must come with a zero mask.
      if (route.route.prefixLen == 0) Check(route.route.mask == 0);
      Check(!OSUtil::RouteText(route.route).empty());
    }
  }, &error);
  if (r == netlink::WALK_ERROR) Check(error > 0);
  // Every message takes at least a 16-byte header, so no more messages can appear than one per 16
  // bytes.
  Check(messages <= rest.size() / 16);
  return 0;
}
