// Route identities, their journal text, the index of the host's routes and
// the choice of the local interface for routes past the tunnel.
#include "Linux/routeindex.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "Linux/lanchoice.h"

namespace {
// IPv4 is tried first, then IPv6; raw has 16 bytes so either fits, and text that is neither leaves
// a zeroed storage of family 0.
sockaddr_storage Addr(const char* text) {
  sockaddr_storage ss{};
  uint8_t raw[16];
  if (inet_pton(AF_INET, text, raw) == 1)
    OSUtil::MakeSockAddr(AF_INET, raw, &ss);
  else if (inet_pton(AF_INET6, text, raw) == 1)
    OSUtil::MakeSockAddr(AF_INET6, raw, &ss);
  return ss;
}
const sockaddr* SA(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr*>(&ss); }

// Make must accept the parts, or the test records a failure, though the key is returned either
// way; a null dev gives a key without a device.
RouteKey Key(const char* dest, const char* gw, const char* dev, uint32_t prefix) {
  sockaddr_storage d = Addr(dest), g = Addr(gw);
  RouteKey key;
  EXPECT_TRUE(RouteKey::Make(SA(d), SA(g), dev, prefix, &key));
  return key;
}

// Mirrors every field of the key into a host route entry, so Build sees the same destination,
// gateway, prefix, device, metric and table; noGateway is set from HasGateway.
std::unique_ptr<RouteEntry> Entry(const RouteKey& key) {
  auto e = std::make_unique<RouteEntry>();
  e->family = key.family;
  sockaddr_storage d{}, g{};
  key.ToSockAddrs(&d, &g);
  e->dest = d;
  e->gateway = g;
  e->noGateway = !key.HasGateway();
  e->prefixLen = key.prefix;
  e->ifName = key.dev;
  e->priority = key.metric;
  e->table = key.table;
  return e;
}

// Covers a gateway route, an IPv4 host route with no device and an IPv6 route with an unspecified
// gateway; each must come back equal from its own text.
TEST(RouteKey, TextRoundTrip) {
  for (const RouteKey& key : {Key("203.0.113.0", "192.0.2.1", "lan0", 24),
                              Key("203.0.113.9", "0.0.0.0", nullptr, 32),
                              Key("2001:db8:5::", "::", "lan1", 48)}) {
    RouteKey back;
    ASSERT_TRUE(RouteKey::FromText(key.ToText(), &back)) << key.ToText();
    EXPECT_EQ(back, key) << key.ToText();
  }
  // Field order of a journal line: family, destination, prefix, gateway, device, metric, table;
  // the metric 0 and table 254 are what Make set without being given them.
  EXPECT_EQ(Key("203.0.113.0", "192.0.2.1", "lan0", 24).ToText(),
            "4 203.0.113.0 24 192.0.2.1 lan0 0 254");
  // Make clamps rather than refuses: it returned true, as Key requires, yet the stored prefix is
  // 32, not 99.
  EXPECT_EQ(Key("10.0.0.0", "0.0.0.0", nullptr, 99).prefix, 32);  // prefix guarded
}

// Each line breaks one rule: empty, the table field missing, family 5, IPv4 prefix 33, an IPv6
// gateway in an IPv4 line, one field too many, an unparsable destination, a slash in the device, a
// metric past 32 bits, an over-long device name, IPv6 prefix 129.
TEST(RouteKey, RefusesMalformedJournalLines) {
  RouteKey key;
  for (const char* line : {"", "4 203.0.113.0 24 192.0.2.1 lan0 0", "5 1.2.3.4 24 0.0.0.0 - 0 254",
                           "4 203.0.113.0 33 0.0.0.0 - 0 254", "4 203.0.113.0 24 ::1 - 0 254",
                           "4 203.0.113.0 24 0.0.0.0 - 0 254 extra", "4 x 24 0.0.0.0 - 0 254",
                           "4 203.0.113.0 24 0.0.0.0 a/b 0 254",
                           "4 203.0.113.0 24 0.0.0.0 - 99999999999 254",
                           "4 203.0.113.0 24 0.0.0.0 averyveryverylongname 0 254",
                           "6 2001:db8:: 129 :: - 100 254"}) {
    EXPECT_FALSE(RouteKey::FromText(line, &key)) << line;
  }
}

TEST(RouteIndex, MatchesOnlyTheExactRoute) {
  RouteKey ours = Key("203.0.113.0", "192.0.2.1", "lan0", 24);
  RouteList host;
  host.push_back(Entry(ours));
  RouteKey other = ours;
  // other is only a query: the same route in table 100, never added to the host list.
  other.table = 100;
  host.push_back(Entry(Key("2001:db8:5::", "::", "lan1", 48)));
  RouteIndex index;
  index.Build(host);
  EXPECT_TRUE(index.Contains(ours));
  // An empty device in the query still finds the lan0 route, so a cleared device acts as any
  // device.
  RouteKey anyDev = ours;
  anyDev.dev.clear();
  EXPECT_TRUE(index.Contains(anyDev));
  struct Case {
    const char* what;
    RouteKey key;
  } differ[] = {
      {"gateway", Key("203.0.113.0", "192.0.2.9", "lan0", 24)},
      {"prefix", Key("203.0.113.0", "192.0.2.1", "lan0", 25)},
      {"device", Key("203.0.113.0", "192.0.2.1", "lan1", 24)},
      {"table", other},
      {"destination", Key("203.0.114.0", "192.0.2.1", "lan0", 24)},
  };
  for (const auto& c : differ) EXPECT_FALSE(index.Contains(c.key)) << c.what;
  // The metric is part of the identity: 5 against the stored 0 misses.
  RouteKey metric = ours;
  metric.metric = 5;
  EXPECT_FALSE(index.Contains(metric));
  // The IPv6 entry with no gateway is found too, so Build indexes both families from one list.
  EXPECT_TRUE(index.Contains(Key("2001:db8:5::", "::", "lan1", 48)));
}

// The family comes from the parsed address; a null mask or gateway leaves that storage zeroed.
std::unique_ptr<IffEntry> Iff(const char* name, const char* addr, const char* mask, uint8_t prefix,
                              const char* gw) {
  auto e = std::make_unique<IffEntry>();
  e->addr = Addr(addr);
  e->family = static_cast<uint8_t>(e->addr.ss_family);
  if (mask) e->netmask = Addr(mask);
  e->prefixLen = prefix;
  if (gw) e->defGateway = Addr(gw);
  e->name = name;
  return e;
}

// A gateway whose family is not AF_INET is formatted as IPv6, so both an IPv6 unspecified gateway
// and a zeroed one print as "::".
std::string Gw(const LanChoice& c) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (c.gateway.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(c.gateway).sin_addr, buf, sizeof(buf));
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(c.gateway).sin6_addr, buf,
              sizeof(buf));
  return buf;
}

// Host-order number, the form ChooseLan4 takes; text that does not parse gives 0.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

TEST(LanChoice, LocalNetworkThenControlThenPrimary) {
  IffList iffs;
  iffs.push_back(Iff("lan0", "192.0.2.2", "255.255.255.0", 24, "192.0.2.1"));
  iffs.push_back(Iff("lan1", "198.51.100.2", "255.255.255.0", 24, nullptr));
  iffs.push_back(Iff("lan1", "2001:db8:2::2", nullptr, 64, "2001:db8:2::1"));
  iffs.push_back(Iff("zero", "10.9.9.9", "0.0.0.0", 0, nullptr));
  const IffEntry* primary = iffs[0].get();
  const IffEntry* ctrl = iffs[1].get();
  struct Case {
    const char* dest;
    const IffEntry* ctrl;
    const IffEntry* primary;
    const char* dev;
    const char* gw;
    const char* label;
  } cases[] = {
      {"198.51.100.77", nullptr, primary, "lan1", "0.0.0.0", "m-iff"},
      {"192.0.2.200", ctrl, primary, "lan0", "192.0.2.1", "m-iff"},
      {"203.0.113.1", ctrl, primary, "lan1", "0.0.0.0", "vpn-sock-iff"},
      {"203.0.113.1", nullptr, primary, "lan0", "192.0.2.1", "dgw"},
      {"203.0.113.1", nullptr, nullptr, "", "0.0.0.0", "none"},
      {"0.0.0.0", nullptr, nullptr, "zero", "0.0.0.0", "m-iff"},  // mask 0 holds 0 only
  };
  for (const auto& c : cases) {
    LanChoice got = ChooseLan4(iffs, c.ctrl, c.primary, Ip(c.dest));
    EXPECT_EQ(got.dev, c.dev) << c.dest;
    EXPECT_EQ(Gw(got), c.gw) << c.dest;
    EXPECT_STREQ(got.label, c.label) << c.dest;
  }
  // 2001:db8:2::99 lies in lan1's /64, so lan1 is chosen with no gateway; 2001:db8:9::1 lies on no
  // local prefix and, with iffs[2] as control, goes through lan1 and that entry's gateway.
  sockaddr_storage in6 = Addr("2001:db8:2::99"), out6 = Addr("2001:db8:9::1");
  const uint8_t* raw = reinterpret_cast<const sockaddr_in6&>(in6).sin6_addr.s6_addr;
  LanChoice onLink = ChooseLan6(iffs, nullptr, primary, raw);
  EXPECT_EQ(onLink.dev, "lan1");
  EXPECT_EQ(Gw(onLink), "::");
  raw = reinterpret_cast<const sockaddr_in6&>(out6).sin6_addr.s6_addr;
  LanChoice viaCtrl = ChooseLan6(iffs, iffs[2].get(), primary, raw);
  EXPECT_EQ(viaCtrl.dev, "lan1");
  EXPECT_EQ(Gw(viaCtrl), "2001:db8:2::1");
  EXPECT_EQ(Gw(ChooseLan6(iffs, nullptr, primary, raw)), "::");  // IPv4 primary: no v6 gateway
}
}  // namespace
