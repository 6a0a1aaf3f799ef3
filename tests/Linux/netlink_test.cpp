// The netlink reply readers: message walk, attributes, address and route
// messages, and the ifaddrs entries built from them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <vector>

#include "Linux/netlinkutil.h"
#include "Linux/osroutes.h"
#include "Linux/vqifaddrs.h"

namespace {
using Bytes = std::vector<uint8_t>;
// Every message built by Msg carries these unless told otherwise, and Walk asks WalkDatagram for
// exactly these, so any other sequence or port id makes a message foreign.
constexpr uint32_t kSeq = 7, kPort = 4242;

// One netlink message: header (16 bytes), body, padding to 4.
Bytes Msg(uint16_t type, const Bytes& body, uint32_t seq = kSeq, uint32_t port = kPort) {
  // The 16-byte header holds the length at offset 0, the type at 4, flags at 6 (left zero), the
  // sequence at 8 and the port id at 12.
  Bytes out(16);
  // The length counts header and body but not the trailing padding: a 3-byte body gives a length
  // of 19 in a 20-byte message.
  uint32_t len = static_cast<uint32_t>(16 + body.size());
  memcpy(&out[0], &len, 4);
  memcpy(&out[4], &type, 2);
  memcpy(&out[8], &seq, 4);
  memcpy(&out[12], &port, 4);
  out.insert(out.end(), body.begin(), body.end());
  // Rounds up to a multiple of 4 with zero bytes, e.g. (19 + 3) & ~3 = 20.
  out.resize((out.size() + 3) & ~size_t{3}, 0);
  return out;
}

Bytes Attr(uint16_t type, const Bytes& payload) {
  Bytes out;
  // The attribute bytes come from the code under test, so the attribute tests check ReadAttr
  // against AppendAttr's own encoding.
  netlink::AppendAttr(&out, type, payload.data(), payload.size());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Four address bytes in network order, the form that IFA_* and RTA_* address attributes carry.
Bytes V4(const char* text) {
  Bytes b(4);
  inet_pton(AF_INET, text, b.data());
  return b;
}

Bytes V6(const char* text) {
  Bytes b(16);
  inet_pton(AF_INET6, text, b.data());
  return b;
}

// Native byte order, as netlink integer attributes and the error code after a DONE or ERROR header
// are.
Bytes U32(uint32_t v) {
  Bytes b(4);
  memcpy(b.data(), &v, 4);
  return b;
}

// A value-initialised ifaddrmsg, so its flags and scope stay zero and only family, prefix and
// interface index vary.
Bytes AddrHdr(uint8_t family, uint8_t prefix, uint32_t index) {
  ifaddrmsg h{};
  h.ifa_family = family;
  h.ifa_prefixlen = prefix;
  h.ifa_index = index;
  Bytes b(sizeof(h));
  memcpy(b.data(), &h, sizeof(h));
  return b;
}

// The 8-bit table field defaults to the main table, so a test adding RTA_TABLE can show which of
// the two the parser keeps.
Bytes RouteHdr(uint8_t family, uint8_t dstLen, uint8_t table = RT_TABLE_MAIN) {
  rtmsg h{};
  h.rtm_family = family;
  h.rtm_dst_len = dstLen;
  h.rtm_table = table;
  h.rtm_type = RTN_UNICAST;
  Bytes b(sizeof(h));
  memcpy(b.data(), &h, sizeof(h));
  return b;
}

// What one walk saw: the type of each message passed to the callback, the walk's result and the
// errno it reported.
struct Walked {
  std::vector<uint16_t> types;
  netlink::WalkResult result;
  int error = 0;
};

// Only messages matching kSeq and kPort reach the callback; error stays 0 unless the walk sets it.
Walked Walk(const Bytes& data) {
  Walked w;
  w.result = netlink::WalkDatagram(data, kSeq, kPort,
                                   [&](const netlink::Message& m) { w.types.push_back(m.type); },
                                   &w.error);
  return w;
}

TEST(NetlinkWalk, MessagesDoneErrorAndAck) {
  Bytes a = Msg(RTM_NEWADDR, AddrHdr(AF_INET, 24, 1));
  Bytes done = Msg(NLMSG_DONE, U32(0));
  // DONE stops the walk: the two messages before it are delivered and the one after it is not.
  Walked w = Walk(Cat({a, a, done, a}));
  EXPECT_EQ(w.result, netlink::WALK_DONE);
  EXPECT_EQ(w.types.size(), 2u);  // nothing after DONE

  // The kernel stores the error negated; the walker reports it as the positive EPERM.
  w = Walk(Cat({a, Msg(NLMSG_ERROR, U32(static_cast<uint32_t>(-EPERM)))}));
  EXPECT_EQ(w.result, netlink::WALK_ERROR);
  EXPECT_EQ(w.error, EPERM);
  w = Walk(Msg(NLMSG_ERROR, U32(0)));  // an acknowledgement
  EXPECT_EQ(w.result, netlink::WALK_DONE);
  w = Walk(Msg(NLMSG_DONE, U32(static_cast<uint32_t>(-EINTR))));  // interrupted dump
  EXPECT_EQ(w.result, netlink::WALK_ERROR);
  EXPECT_EQ(w.error, EINTR);
  for (uint32_t odd : {0x80000000u, static_cast<uint32_t>(-5000)}) {  // no kernel errno
    // Neither value is taken as an errno, and DONE and ERROR both turn such a code into EPROTO.
    w = Walk(Msg(NLMSG_DONE, U32(odd)));
    EXPECT_EQ(w.result, netlink::WALK_ERROR);
    EXPECT_EQ(w.error, EPROTO);
    w = Walk(Msg(NLMSG_ERROR, U32(odd)));
    EXPECT_EQ(w.error, EPROTO);
  }
  w = Walk(Msg(NLMSG_ERROR, {}));  // error without its code
  EXPECT_EQ(w.result, netlink::WALK_ERROR);
  EXPECT_EQ(w.error, EPROTO);
  // A datagram without DONE ends mid-dump, so the walker asks for another datagram.
  w = Walk(Cat({a}));
  EXPECT_EQ(w.result, netlink::WALK_MORE);
}

TEST(NetlinkWalk, ForeignSequenceOrPortIsSkipped) {
  Bytes mine = Msg(RTM_NEWROUTE, RouteHdr(AF_INET, 0));
  Bytes otherSeq = Msg(RTM_NEWROUTE, RouteHdr(AF_INET, 0), kSeq + 1);
  Bytes otherPort = Msg(NLMSG_DONE, U32(0), kSeq, kPort + 1);
  // Only mine reaches the callback; the other sequence is dropped silently.
  Walked w = Walk(Cat({otherSeq, mine, otherPort}));
  EXPECT_EQ(w.types.size(), 1u);
  EXPECT_EQ(w.result, netlink::WALK_MORE);  // the foreign DONE did not end it
}

TEST(NetlinkWalk, TruncationSweepNeverOverreads) {
  Bytes data = Cat({Msg(RTM_NEWADDR, Cat({AddrHdr(AF_INET, 24, 1), Attr(IFA_ADDRESS, V4("192.0.2.1"))})),
                    Msg(RTM_NEWADDR, AddrHdr(AF_INET6, 64, 2)), Msg(NLMSG_DONE, U32(0))});
  // Covers every cut from 0 bytes to the whole datagram, including cuts inside headers, attributes
  // and padding; only the uncut datagram reaches DONE.
  for (size_t n = 0; n <= data.size(); ++n) {
    SCOPED_TRACE(n);
    // A heap copy of exactly n bytes: ASan reports any read past it.
    Bytes cut(data.begin(), data.begin() + static_cast<long>(n));
    Walked w = Walk(cut);
    EXPECT_EQ(w.result == netlink::WALK_DONE, n == data.size());
  }
}

TEST(NetlinkWalk, BadLengthsEndTheDatagram) {
  Bytes good = Msg(RTM_NEWADDR, AddrHdr(AF_INET, 24, 1));
  struct {
    uint32_t len;
    const char* what;
  } const cases[] = {{0, "zero"}, {15, "below header"}, {1000, "beyond buffer"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    // Overwrites the first message's 32-bit length; the walker must stop there rather than
    // resynchronise, so the good message after it is not delivered either.
    memcpy(bad.data(), &c.len, 4);
    Walked w = Walk(Cat({bad, good}));
    EXPECT_TRUE(w.types.empty());
    EXPECT_EQ(w.result, netlink::WALK_MORE);
  }
}

TEST(NetlinkAttr, WalkAndMalformedLengths) {
  // Payloads of 4, 3 and 0 bytes; the 3-byte one is followed by one padding byte on the wire.
  Bytes attrs = Cat({Attr(1, V4("192.0.2.1")), Attr(3, {'l', 'o', 0}), Attr(4, {})});
  SpanReader r(attrs);
  uint16_t type;
  SpanReader payload(nullptr, 0);
  std::vector<std::pair<uint16_t, size_t>> seen;
  while (netlink::ReadAttr(&r, &type, &payload)) seen.emplace_back(type, payload.Remaining());
  ASSERT_EQ(seen.size(), 3u);
  using Seen = std::pair<uint16_t, size_t>;
  EXPECT_EQ(seen[0], Seen(1, 4));
  EXPECT_EQ(seen[1], Seen(3, 3));  // padding skipped
  EXPECT_EQ(seen[2], Seen(4, 0));
  EXPECT_TRUE(r.Empty());

  for (uint16_t badLen : {0, 3, 9}) {  // below 4, beyond the 8 bytes
    Bytes bad = Attr(1, V4("192.0.2.1"));
    // Patches the 16-bit attribute length at offset 0 of the 8-byte attribute.
    memcpy(bad.data(), &badLen, 2);
    SpanReader br(bad);
    EXPECT_FALSE(netlink::ReadAttr(&br, &type, &payload)) << badLen;
    EXPECT_EQ(br.Position(), 0u);  // unchanged on failure
  }
}

TEST(IfAddrMsg, ParseAndBuildEntries) {
  struct Case {
    const char* what;
    Bytes body;
    unsigned flags;
    const char* addr;
    const char* mask;
    const char* other;  // broadcast or peer, nullptr when none
  };
  const Case cases[] = {
      {"lan v4", Cat({AddrHdr(AF_INET, 24, 2), Attr(IFA_ADDRESS, V4("192.0.2.2")),
                      Attr(IFA_LOCAL, V4("192.0.2.2")), Attr(IFA_BROADCAST, V4("192.0.2.255"))}),
       IFF_UP | IFF_BROADCAST, "192.0.2.2", "255.255.255.0", "192.0.2.255"},
      {"broadcast without IFF_BROADCAST", Cat({AddrHdr(AF_INET, 24, 2), Attr(IFA_ADDRESS, V4("192.0.2.2")),
                      Attr(IFA_BROADCAST, V4("192.0.2.255"))}),
       IFF_UP, "192.0.2.2", "255.255.255.0", nullptr},
      {"p2p v4 with peer", Cat({AddrHdr(AF_INET, 32, 5), Attr(IFA_ADDRESS, V4("198.51.100.9")),
                               Attr(IFA_LOCAL, V4("198.51.100.1"))}),
       IFF_UP | IFF_POINTOPOINT, "198.51.100.1", "255.255.255.255", "198.51.100.9"},
      {"p2p v6 without peer", Cat({AddrHdr(AF_INET6, 64, 5), Attr(IFA_ADDRESS, V6("2001:db8::5"))}),
       IFF_UP | IFF_POINTOPOINT, "2001:db8::5", "ffff:ffff:ffff:ffff::", nullptr},
      {"v6 /65", Cat({AddrHdr(AF_INET6, 65, 2), Attr(IFA_ADDRESS, V6("2001:db8:1::2"))}),
       IFF_UP, "2001:db8:1::2", "ffff:ffff:ffff:ffff:8000::", nullptr},
      {"prefix 0", Cat({AddrHdr(AF_INET, 0, 2), Attr(IFA_ADDRESS, V4("192.0.2.2"))}), IFF_UP,
       "192.0.2.2", "0.0.0.0", nullptr},
      {"wrong-size address ignored", Cat({AddrHdr(AF_INET, 24, 2), Attr(IFA_ADDRESS, V6("::1"))}),
       IFF_UP, nullptr, nullptr, nullptr},
  };
  // Prints "(none)" for a null pointer so that a missing field compares as text like any other.
  auto text = [](const sockaddr* sa) -> std::string {
    if (!sa) return "(none)";
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
    else
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof(buf));
    return buf;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IfAddrMsgInfo info;
    ASSERT_TRUE(ParseIfAddrMsg(SpanReader(c.body), &info));
    // Name and flags are supplied by the caller because the address message carries neither.
    ifaddrs* e = BuildIfAddrsEntry(info, "if0", c.flags);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->ifa_name, "if0");
    EXPECT_EQ(e->ifa_flags, c.flags);
    EXPECT_EQ(text(e->ifa_addr), c.addr ? c.addr : "(none)");
    EXPECT_EQ(text(e->ifa_netmask), c.mask ? c.mask : "(none)");
    // ifa_broadaddr shares a union with ifa_dstaddr, so the peer of a point-to-point address is
    // read through it as well.
    EXPECT_EQ(text(e->ifa_broadaddr), c.other ? c.other : "(none)");
    EXPECT_EQ(e->ifa_data, nullptr);
    freeifaddrs(e);
  }
  IfAddrMsgInfo info;
  EXPECT_FALSE(ParseIfAddrMsg(SpanReader(Bytes(7)), &info));  // short header
  // A family other than IPv4 or IPv6 builds no entry.
  info.family = AF_PACKET;
  EXPECT_EQ(BuildIfAddrsEntry(info, "x", IFF_UP), nullptr);
  freeifaddrs(nullptr);  // nothing to do
}

TEST(IfAddrMsg, FlagsAreZeroExtended) {
  IfAddrMsgInfo info;
  ASSERT_TRUE(ParseIfAddrMsg(SpanReader(Cat({AddrHdr(AF_INET, 8, 1), Attr(IFA_ADDRESS, V4("127.0.0.1"))})),
                             &info));
  // IFF_UP | IFF_RUNNING | bit 15 (IFF_MULTICAST is 0x1000; 0x8000 is the sign bit of a short)
  ifaddrs* e = BuildIfAddrsEntry(info, "lo", static_cast<uint16_t>(0x8041));
  ASSERT_NE(e, nullptr);
  // ifa_flags is unsigned, so 0x8041 must stay 0x8041; had it passed through a signed short it
  // would arrive as 0xFFFF8041.
  EXPECT_EQ(e->ifa_flags, 0x8041u);
  freeifaddrs(e);
}

TEST(RouteMsg, ParseFields) {
  RouteMsgInfo info;
  Bytes body = Cat({RouteHdr(AF_INET, 24), Attr(RTA_DST, V4("203.0.113.0")),
                    Attr(RTA_GATEWAY, V4("192.0.2.1")), Attr(RTA_OIF, U32(3)),
                    Attr(RTA_PRIORITY, U32(50)), Attr(RTA_TABLE, U32(1000)),
                    Attr(RTA_PREFSRC, V4("192.0.2.2"))});
  ASSERT_TRUE(ParseRouteMsg(SpanReader(body), &info));
  EXPECT_EQ(info.route.family, AF_INET);
  EXPECT_EQ(info.route.prefixLen, 24);
  // The mask is in host order: prefix 24 gives 0xFFFFFF00.
  EXPECT_EQ(info.route.mask, 0xFFFFFF00u);
  EXPECT_EQ(info.oif, 3u);
  EXPECT_EQ(info.route.priority, 50u);
  EXPECT_EQ(info.route.table, 1000u);  // RTA_TABLE beats the 8-bit field
  // An RTA_GATEWAY of the family's size was present, so the route has a gateway.
  EXPECT_FALSE(info.route.noGateway);
  EXPECT_TRUE(info.hasPrefSrc);
  // The parser leaves the route flags at zero.
  EXPECT_EQ(info.route.flags, 0u);

  // A default IPv6 route with no RTA_DST and no RTA_GATEWAY: mask 0, no gateway and a destination
  // of all zero bytes.
  RouteMsgInfo def;
  ASSERT_TRUE(ParseRouteMsg(SpanReader(Cat({RouteHdr(AF_INET6, 0), Attr(RTA_OIF, U32(2))})), &def));
  EXPECT_EQ(def.route.mask, 0u);
  EXPECT_TRUE(def.route.noGateway);
  const uint8_t* dest = reinterpret_cast<const uint8_t*>(&def.route.dest);
  for (size_t i = 0; i < sizeof(def.route.dest); ++i) ASSERT_EQ(dest[i], 0) << i;

  RouteMsgInfo other;
  // AF_BRIDGE routes are refused, and 11 bytes are one short of the 12-byte rtmsg header.
  EXPECT_FALSE(ParseRouteMsg(SpanReader(RouteHdr(AF_BRIDGE, 0)), &other));
  EXPECT_FALSE(ParseRouteMsg(SpanReader(Bytes(11)), &other));
  // A gateway of the wrong size is ignored, not read past.
  RouteMsgInfo odd;
  ASSERT_TRUE(ParseRouteMsg(SpanReader(Cat({RouteHdr(AF_INET6, 64), Attr(RTA_GATEWAY, V4("1.2.3.4"))})), &odd));
  EXPECT_TRUE(odd.route.noGateway);
}

TEST(RouteText, FlagLettersAndAddresses) {
  RouteEntry r;
  r.family = AF_INET;
  OSUtil::MakeSockAddr(AF_INET, V4("203.0.113.0").data(), &r.dest);
  OSUtil::MakeSockAddr(AF_INET, V4("192.0.2.1").data(), &r.gateway);
  r.prefixLen = 24;
  // 0x1, 0x2 and 0x4 are the well-known RTF_UP, RTF_GATEWAY and RTF_HOST bits, printed as U, G and
  // H.
  r.flags = 0x1 | 0x2 | 0x4;
  r.noGateway = false;
  r.ifName = "lan0";
  // Fields in order: interface, destination and prefix, gateway, flag letters and the family
  // number (AF_INET is 2).
  EXPECT_EQ(OSUtil::RouteText(r), "[lan0] [203.0.113.0/24] [192.0.2.1] [UGH] [2]");
  RouteEntry d;
  d.family = AF_INET6;
  d.ifName = "";
  EXPECT_EQ(OSUtil::RouteText(d), "[] [0.0.0.0/0] [0.0.0.0] [L] [10]");
}

}  // namespace
